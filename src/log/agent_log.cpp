#include "log/agent_log.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/abort.h"
#include "environments.h"
#include "os/files.h"
#include "os/host.h"
#include "os/layout.h"
#include "os/process_exit.h"
#include "os/uuid.h"

namespace tovak::log {
namespace {

constexpr int64_t kMaxLogBytes = 1024 * 1024;

os::TimePoint g_start;
std::string g_start_text;  // g_start as every entry writes it
std::string g_uuid;
// Never freed: a module task abandoned at its deadline may still log while
// the process ends.
Logger* g_logger = nullptr;
FlushHook g_tracking_flush;

// Every entry of a pass carries the same identity, and most in a row the same
// module and state: the fields of the last entry are kept, built and encoded.
struct EntryFields {
  std::string module;
  records::AgentState state;
  uint64_t setup = 0;  // the SetupAgentLog call they belong to
  base::json::Value value;
  EncodedFields encoded;
};

struct LastFields {
  std::mutex mu;
  std::shared_ptr<const EntryFields> fields;
  // The state of the innermost StateScope.
  records::AgentState state;
};

// Goes up with each new UUID, so fields built under an earlier identity stop matching: a record
// with setup 1 is rebuilt once this is 2.
uint64_t g_setups = 0;
// Never freed, like the logger.
LastFields& Last() {
  static auto* last = new LastFields;
  return *last;
}

// Swaps the state in force with state.
void SwapLoggedState(records::AgentState& state) {
  LastFields& last = Last();
  std::lock_guard lock(last.mu);
  std::swap(last.state, state);
}

std::shared_ptr<const EntryFields> FieldsFor(const std::string& module) {
  LastFields& last = Last();
  records::AgentState state;
  {
    std::lock_guard lock(last.mu);
    const auto& f = last.fields;
    if (f && f->setup == g_setups && f->module == module && f->state == last.state) return f;
    state = last.state;
  }
  auto fields = std::make_shared<EntryFields>();
  fields->module = module;
  fields->state = state;
  fields->setup = g_setups;
  fields->value = base::json::Value::object();
  fields->value.get_ref<base::json::Value::object_t&>().reserve(5);
  fields->value["agent_module"] = module;
  fields->value["agent_state"] = records::ToJSON(state);
  fields->value["agent_version"] = AGENT_SHORT_SHA;
  fields->value["execution_start"] = g_start_text;
  fields->value["execution_uuid"] = g_uuid;
  fields->encoded = EncodeFields(fields->value);
  std::lock_guard lock(last.mu);
  last.fields = fields;
  return fields;
}

// "/usr/bin/agent" gives "agent"; a path without a slash is returned whole.
std::string BaseName(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

base::Error SetupAgentLog(const std::string& program_path) {
  g_start = os::Clock::now();
  g_start_text = os::FormatRFC3339UTC(g_start);
  auto [uuid, uuid_err] = os::NewUUID();
  if (uuid_err) return uuid_err;
  g_uuid = uuid;
  ++g_setups;

  std::string dir = os::HostPath(os::layout::kLogDir);
  if (base::Error err = os::MakeDirs(dir, 0777)) return err;

  RotationSettings rotation;
  rotation.path = dir + BaseName(program_path) + ".log";
  rotation.max_bytes = kMaxLogBytes;
  rotation.max_backups = 3;
  rotation.max_age_days = 5;
  rotation.compress = true;
  g_logger = new Logger(Severity::kInfo, os::FormatRFC3339UTC,
                                      std::make_unique<RotatingFile>(std::move(rotation)));
  RegisterForFlush(g_logger);
  return base::Error();
}

os::TimePoint ExecutionStart() { return g_start; }
const std::string& ExecutionUUID() { return g_uuid; }
Logger& AgentLogger() { return *g_logger; }

StateScope::StateScope(const records::AgentState& state) : previous_(state) { SwapLoggedState(previous_); }

StateScope::~StateScope() { SwapLoggedState(previous_); }

void StateScope::Update(const records::AgentState& state) {
  LastFields& last = Last();
  std::lock_guard lock(last.mu);
  last.state = state;
}

records::AgentState LoggedState() {
  LastFields& last = Last();
  std::lock_guard lock(last.mu);
  return last.state;
}

void Log(Level level, const std::string& message, const std::string& module) {
  Severity severity = Severity::kInfo;
  switch (level) {
    case Level::kError: severity = Severity::kError; break;
    case Level::kWarning: severity = Severity::kWarning; break;
    case Level::kInfo: severity = Severity::kInfo; break;
  }
  auto fields = FieldsFor(module);
  g_logger->WriteEncoded(severity, message, fields->value, fields->encoded);
}

void LogAndAbort(const std::string& message, const std::string& module) {
  Log(Level::kError, message, module);
  throw base::SafetyAbort(std::string(base::kSafetyPanicPrefix) + message);
}

void TimeTrack(os::TimePoint start, const std::string& name) {
  if (!g_logger || !g_logger->Enabled(Severity::kTrace)) return;
  g_logger->Write(Severity::kTrace, name + " took " + os::FormatDuration(os::Clock::now() - start));
}

Timed::Timed(std::string name) : name_(std::move(name)), start_(os::Clock::now()) {
  if (g_logger && g_logger->Enabled(Severity::kTrace)) g_logger->Write(Severity::kTrace, name_ + " starting");
}

Timed::~Timed() { TimeTrack(start_, name_); }

void SetErrorTrackingFlush(FlushHook hook) { g_tracking_flush = std::move(hook); }

void FlushErrorTracking(std::chrono::nanoseconds limit) {
  if (g_tracking_flush) g_tracking_flush(limit);
}

void RegisterForFlush(Logger* logger) {
  os::AtProcessExit([logger] { logger->Flush(); });
}

}  // namespace tovak::log
