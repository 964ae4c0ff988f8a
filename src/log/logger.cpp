#include "log/logger.h"

#include <map>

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
  std::map<std::string, base::json::Value> sorted;
  for (const auto& [key, value] : entry.fields.items()) sorted[key] = value;
  sorted["level"] = SeverityName(entry.severity);
  sorted["msg"] = entry.message;
  sorted["time"] = time_format(entry.time);
  base::json::Value line = base::json::Value::object();
  for (auto& [key, value] : sorted) line[key] = std::move(value);
  return base::json::Encode(line) + "\n";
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
