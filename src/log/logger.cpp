#include "log/logger.h"

#include <algorithm>
#include <string_view>

#include "base/console.h"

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
  return "unknown";
}

std::string FormatJSONLine(const Entry& entry, const TimeFormat& time_format) {
  // Members in key order, written straight into the line; "level", "msg"
  // and "time" replace fields of the same names.
  const std::string level = SeverityName(entry.severity);
  const std::string time = time_format(entry.time);
  struct Member {
    std::string_view key;
    const base::json::Value* value;  // null: text
    std::string_view text;
  };
  std::vector<Member> members = {{"level", nullptr, level}, {"msg", nullptr, entry.message}, {"time", nullptr, time}};
  members.reserve(entry.fields.size() + 3);
  if (entry.fields.is_object()) {
    for (const auto& [key, value] : entry.fields.items()) {
      if (key != "level" && key != "msg" && key != "time") members.push_back({key, &value, {}});
    }
  }
  std::sort(members.begin(), members.end(), [](const Member& a, const Member& b) { return a.key < b.key; });

  std::string line;
  line.reserve(256);
  line += '{';
  for (const Member& m : members) {
    if (line.size() > 1) line += ',';
    base::json::AppendText(&line, m.key);
    line += ':';
    if (m.value != nullptr) {
      base::json::AppendEncoded(&line, *m.value);
    } else {
      base::json::AppendText(&line, m.text);
    }
  }
  line += "}\n";
  return line;
}

Logger::Logger(Severity level, TimeFormat time_format, std::unique_ptr<RotatingFile> file, bool tee_stdout)
    : level_(level), time_format_(std::move(time_format)), file_(std::move(file)), tee_stdout_(tee_stdout) {}

void Logger::SetLevel(Severity level) {
  std::lock_guard lock(mu_);
  level_ = level;
}

bool Logger::Enabled(Severity s) const {
  std::lock_guard lock(mu_);
  return s <= level_;
}

void Logger::AddHook(std::shared_ptr<Hook> hook) {
  std::lock_guard lock(mu_);
  hooks_.push_back(std::move(hook));
}

void Logger::Write(Severity s, const std::string& message, base::json::Value fields) {
  std::vector<std::shared_ptr<Hook>> hooks;
  {
    std::lock_guard lock(mu_);
    if (s > level_) return;
    hooks = hooks_;
  }
  Entry entry{s, message, base::Clock::now(), std::move(fields)};
  // Hooks may talk to the network: they run outside the lock so a slow one
  // never holds up other tasks' entries.
  for (const auto& hook : hooks) {
    if (!hook->Handles(s)) continue;
    if (base::Error err = hook->Fire(entry)) base::WriteStderr("Failed to fire hook: " + err.text() + "\n");
  }

  std::lock_guard lock(mu_);
  std::string line = FormatJSONLine(entry, time_format_);
  if (file_) {
    if (base::Error err = file_->Write(line)) {
      base::WriteStderr("Failed to write to log, " + err.text() + "\n");
      return;
    }
  }
  if (tee_stdout_) base::WriteStdout(line);
}

void Logger::Flush() {
  if (file_) file_->WaitForBackground();
}

}  // namespace tovak::log
