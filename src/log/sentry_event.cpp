#include "log/sentry_event.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <cxxabi.h>
#include <execinfo.h>
#include <unistd.h>

#include "base/text.h"
#include "environments.h"
#include "os/code_names.h"
#include "os/uuid.h"

namespace tovak::log {
namespace {

using base::Error;
using base::json::Value;

// backtrace fills from the innermost call, so a deeper stack loses its outermost calls.
constexpr int kMaxFrames = 64;
// Cuts as Sentry's SDKs make them, so that an event stays far below what a
// receiver accepts whatever text a failure quotes: the message, and each text
// value of the tags and extra data (one level into a record).
constexpr size_t kMaxMessageBytes = 8192;
constexpr size_t kMaxValueBytes = 1024;

// The dots count towards the limit: at 1024, a longer text is cut to 1021 bytes plus three. The
// limit must be at least 3, or the unsigned subtraction wraps.
std::string CutValue(const std::string& text, size_t limit) {
  if (text.size() <= limit) return text;
  return base::CutBytes(text, limit - 3) + "...";
}

// Each object entered uses up one level. With 2, the texts of the top object and of records
// directly inside it are cut; anything nested deeper, and every array, is copied unchanged.
Value CutTexts(const Value& value, int levels) {
  if (value.is_string()) return CutValue(value.get<std::string>(), kMaxValueBytes);
  if (!value.is_object() || levels == 0) return value;
  Value out = Value::object();
  for (const auto& [name, item] : value.items()) out[name] = CutTexts(item, levels - 1);
  return out;
}

// 32 lower-case hex digits: a random UUID without its dashes.
base::Result<std::string> NewEventID() {
  auto [uuid, err] = os::NewUUID();
  if (err) return {"", err.Prefixed("drawing an event id: ")};
  std::string id;
  for (char c : uuid) {
    if (c != '-') id += c;
  }
  return {id, Error()};
}

// RFC 3339 in UTC with milliseconds: 2024-05-06T07:08:09.123Z (the envelope's "sent_at").
std::string RFC3339Millis(os::TimePoint t) {
  std::string seconds = os::FormatRFC3339UTC(t);
  char millis[8];
  std::snprintf(millis, sizeof millis, ".%03d", static_cast<int>(os::UnixMillis(t) % 1000));
  seconds.insert(seconds.size() - 1, millis);
  return seconds;
}

// Unix seconds with a millisecond fraction, a JSON number (the event's
// "timestamp"): the form every receiver's event formatter reads.
double UnixSeconds(os::TimePoint t) { return static_cast<double>(os::UnixMillis(t)) / 1000.0; }

std::string Hex(const void* address) {
  // Room for "0x", two digits per byte and the terminator: 19 characters with 8-byte pointers.
  char text[2 + 2 * sizeof(void*) + 1];
  std::snprintf(text, sizeof text, "0x%lx", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(address)));
  return text;
}

std::string Demangled(const std::string& symbol) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> name(abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status),
                                                   &std::free);
  return status == 0 && name ? std::string(name.get()) : symbol;
}

std::string HostName() {
  // Zero-filled, with the last byte withheld from the call, so the name stays terminated even if
  // it is truncated.
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

// Folds panic into fatal and trace into debug. The return after the switch covers a value outside
// the enumeration.
const char* LevelName(Severity s) {
  switch (s) {
    case Severity::kPanic:
    case Severity::kFatal: return "fatal";
    case Severity::kError: return "error";
    case Severity::kWarning: return "warning";
    case Severity::kInfo: return "info";
    case Severity::kDebug:
    case Severity::kTrace: return "debug";
  }
  return "error";
}

base::Result<Value> BaseEvent(const std::string& level, const std::string& message, os::TimePoint time,
                                  const EventSettings& settings) {
  auto [id, err] = NewEventID();
  if (err) return {Value(), err};
  Value event = Value::object();
  event["event_id"] = id;
  event["timestamp"] = UnixSeconds(time);
  event["level"] = level;
  event["platform"] = "native";
  event["message"] = Value::object({{"formatted", CutValue(message, kMaxMessageBytes)}});
  event["environment"] = settings.environment;
  event["release"] = settings.release;
  event["server_name"] = HostName();
  event["sdk"] = Value::object({{"name", "tovak.agent"}, {"version", AGENT_SHORT_SHA}});
  return {std::move(event), Error()};
}

}  // namespace

std::string ClientName() { return std::string("tovak.agent/") + AGENT_SHORT_SHA; }

[[gnu::noinline]] Value CurrentStackTrace(int skip) {
  void* addresses[kMaxFrames];
  int count = ::backtrace(addresses, kMaxFrames);
  // The caller's own frame is the one this call returns into: the frames
  // inside it (this function, and a sanitizer's wrapper of backtrace) are
  // left out.
  int callers = 1;
  const void* return_address = __builtin_return_address(0);
  for (int i = 0; i < count; ++i) {
    if (addresses[i] == return_address) {
      callers = i;
      break;
    }
  }
  // backtrace lists the innermost call first; the protocol wants it last.
  std::vector<const void*> outermost_first;
  for (int i = count - 1; i >= callers + skip; --i) outermost_first.push_back(addresses[i]);
  std::vector<os::CodeName> names = os::NameCode(outermost_first);
  Value frames = Value::array();
  for (size_t i = 0; i < outermost_first.size(); ++i) {
    Value frame = Value::object();
    frame["instruction_addr"] = Hex(outermost_first[i]);
    const os::CodeName& name = names[i];
    if (!name.object.empty()) frame["package"] = name.object;
    if (!name.symbol.empty()) {
      frame["function"] = Demangled(name.symbol);
      frame["symbol_addr"] = Hex(reinterpret_cast<const void*>(name.symbol_address));
    }
    frames.push_back(std::move(frame));
  }
  return Value::object({{"frames", std::move(frames)}});
}

base::Result<Value> MessageEvent(const std::string& message, const EventSettings& settings, Value stacktrace) {
  auto [event, err] = BaseEvent("info", message, os::Clock::now(), settings);
  if (err) return {Value(), err};
  Value thread = Value::object({{"id", static_cast<int64_t>(::gettid())}, {"current", true}, {"crashed", false}});
  thread["stacktrace"] = std::move(stacktrace);
  event["threads"] = Value::object({{"values", Value::array({std::move(thread)})}});
  return {std::move(event), Error()};
}

base::Result<Value> LogEntryEvent(const Entry& entry, const TagSet& tags, const EventSettings& settings) {
  auto [event, err] = BaseEvent(LevelName(entry.severity), entry.message, entry.time, settings);
  if (err) return {Value(), err};
  Value tag_object = Value::object();
  // A tag name added twice keeps its last value.
  for (const auto& [name, value] : tags) tag_object[name] = CutValue(value, kMaxValueBytes);
  event["tags"] = std::move(tag_object);
  // Fields that are not an object become an empty one, so "extra" always has the same shape.
  event["extra"] = entry.fields.is_object() ? CutTexts(entry.fields, 2) : Value::object();
  return {std::move(event), Error()};
}

std::string EventEnvelope(const Value& event) {
  std::string payload = base::json::Encode(event);
  Value header = Value::object();
  header["event_id"] = event.value("event_id", "");
  header["sent_at"] = RFC3339Millis(os::Clock::now());
  header["sdk"] = event.value("sdk", Value::object());
  Value item = Value::object({{"type", "event"}, {"length", payload.size()}, {"content_type", "application/json"}});
  return base::json::Encode(header) + "\n" + base::json::Encode(item) + "\n" + payload + "\n";
}

}  // namespace tovak::log
