#include "log/logger.h"

#include <algorithm>
#include <string_view>

#include "os/console.h"

namespace tovak::log {

const char* SeverityName(Severity s) {
  switch (s) {
    case Severity::kPanic: return "panic";
    case Severity::kFatal: return "fatal";
    case Severity::kError: return "error";
    case Severity::kWarning: return "warning";
    case Severity::kInfo: return "info";
    case Severity::kDebug: return "debug";
    case Severity::kTrace: return "trace";
  }
  // Reached only by a value outside the enumeration. Without a default case, compilers can warn
  // about an enumerator that is not handled.
  return "unknown";
}

os::Priority JournalPriority(Severity s) {
  switch (s) {
    case Severity::kPanic:
    case Severity::kFatal: return os::Priority::kCritical;
    case Severity::kError: return os::Priority::kError;
    case Severity::kWarning: return os::Priority::kWarning;
    case Severity::kInfo: return os::Priority::kInfo;
    case Severity::kDebug:
    case Severity::kTrace: return os::Priority::kDebug;
  }
  return os::Priority::kInfo;
}

EncodedFields EncodeFields(const base::json::Value& fields) {
  EncodedFields encoded;
  // Anything but an object yields four empty runs, so the line carries only its own keys.
  if (!fields.is_object()) return encoded;
  // Views and pointers into fields, which spare copying keys and values; they are valid only while
  // fields is unchanged.
  std::vector<std::pair<std::string_view, const base::json::Value*>> members;
  members.reserve(fields.size());
  for (auto it = fields.begin(); it != fields.end(); ++it) members.emplace_back(it.key(), &it.value());
  // Sorted explicitly, because the members of the JSON object need not come in key order.
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [key, value] : members) {
    if (key == "level" || key == "msg" || key == "time") continue;
    // Keys compare byte by byte: "agent_state" goes to run 0, "line" to run 1, "name" to run 2 and
    // "user" to run 3. All five fields of the agent log fall into run 0.
    std::string& run = encoded.runs[key < "level" ? 0 : key < "msg" ? 1 : key < "time" ? 2 : 3];
    if (!run.empty()) run += ',';
    base::json::AppendText(&run, key);
    run += ':';
    base::json::AppendEncoded(&run, *value);
  }
  return encoded;
}

std::string FormatJSONLine(Severity s, std::string_view message, std::string_view time, const EncodedFields& fields) {
  const auto& runs = fields.runs;
  std::string line;
  // The extra 64 bytes cover the braces, commas, own keys and severity name. A message that needs
  // escaping can still make the string grow.
  line.reserve(runs[0].size() + runs[1].size() + runs[2].size() + runs[3].size() + message.size() + time.size() + 64);
  line += '{';
  auto add_run = [&line](const std::string& run) {
    if (run.empty()) return;
    // A size above 1 means something follows the opening brace, so a comma is due. Empty runs
    // return earlier and leave no stray comma.
    if (line.size() > 1) line += ',';
    line += run;
  };
  auto add_own = [&line](std::string_view key_and_colon, std::string_view text) {
    if (line.size() > 1) line += ',';
    line += key_and_colon;
    base::json::AppendText(&line, text);
  };
  add_run(runs[0]);
  add_own("\"level\":", SeverityName(s));
  add_run(runs[1]);
  add_own("\"msg\":", message);
  add_run(runs[2]);
  add_own("\"time\":", time);
  add_run(runs[3]);
  line += "}\n";
  return line;
}

std::string FormatJSONLine(const Entry& entry, const TimeFormat& time_format) {
  return FormatJSONLine(entry.severity, entry.message, time_format(entry.time), EncodeFields(entry.fields));
}

namespace {

void RunHooks(const std::vector<std::shared_ptr<Hook>>& hooks, const Entry& entry) {
  for (const auto& hook : hooks) {
    if (!hook->Handles(entry.severity)) continue;
    if (base::Error err = hook->Fire(entry)) os::WriteStderr("Failed to fire hook: " + err.text() + "\n");
  }
}

}  // namespace

Logger::Logger(Severity level, TimeFormat time_format, std::unique_ptr<RotatingFile> file, bool tee_stdout)
    : level_(level), time_format_(std::move(time_format)), file_(std::move(file)), tee_stdout_(tee_stdout) {}

void Logger::SetLevel(Severity level) {
  std::lock_guard lock(mu_);
  level_ = level;
}

bool Logger::Enabled(Severity s) const {
  std::lock_guard lock(mu_);
  // At level kInfo (4) severities 0 to 4 pass, while kDebug (5) and kTrace (6) are dropped.
  return s <= level_;
}

void Logger::AddHook(std::shared_ptr<Hook> hook) {
  std::lock_guard lock(mu_);
  // Copied, extended and swapped in: a writer already running hooks keeps the old list, and the
  // new hook sees only entries that fetch the list afterwards.
  auto hooks = std::make_shared<Hooks>(*hooks_);
  hooks->push_back(std::move(hook));
  hooks_ = std::move(hooks);
}

std::shared_ptr<const Logger::Hooks> Logger::HooksFor(Severity s) const {
  std::lock_guard lock(mu_);
  // Null means the entry is dropped; an empty list means it is written without hooks. Callers must
  // not confuse the two.
  if (s > level_) return nullptr;
  return hooks_;
}

// Hooks may talk to the network: they run outside the lock so a slow one
// never holds up other tasks' entries.
void Logger::Write(Severity s, const std::string& message, base::json::Value fields) {
  auto hooks = HooksFor(s);
  if (!hooks) return;
  Entry entry{s, message, os::Clock::now(), std::move(fields)};
  RunHooks(*hooks, entry);
  Append(s, message, entry.time, EncodeFields(entry.fields));
}

void Logger::WriteEncoded(Severity s, const std::string& message, const base::json::Value& fields,
                          const EncodedFields& encoded) {
  auto hooks = HooksFor(s);
  if (!hooks) return;
  const os::TimePoint now = os::Clock::now();
  if (std::any_of(hooks->begin(), hooks->end(), [s](const auto& hook) { return hook->Handles(s); })) {
    RunHooks(*hooks, Entry{s, message, now, fields});
  }
  Append(s, message, now, encoded);
}

void Logger::Append(Severity s, const std::string& message, os::TimePoint time, const EncodedFields& fields) {
  std::lock_guard lock(mu_);
  std::string line = FormatJSONLine(s, message, time_format_(time), fields);
  if (file_) {
    if (base::Error err = file_->Write(line)) {
      os::WriteStderr("Failed to write to log, " + err.text() + "\n");
      return;
    }
  }
  if (tee_stdout_) os::WriteStdout(line, JournalPriority(s));
}

// Does not take mu_, so other threads can go on logging while this waits. Without a file there is
// nothing to wait for.
void Logger::Flush() {
  if (file_) file_->WaitForBackground();
}

}  // namespace tovak::log
