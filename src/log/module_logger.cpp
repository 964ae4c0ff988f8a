#include "log/module_logger.h"

#include "environments.h"
#include "log/agent_log.h"
#include "os/files.h"
#include "os/host.h"

namespace tovak::log {

base::Error ModuleLog::Setup(ModuleLogSettings settings) {
  settings_ = new ModuleLogSettings(std::move(settings));
  std::string dir = os::HostPath(settings_->dir);
  if (base::Error err = os::MakeDirs(dir, 0777)) return err;
  RotationSettings rotation;
  rotation.path = dir + (dir.ends_with("/") ? "" : "/") + settings_->file_name;
  rotation.max_bytes = settings_->max_bytes;
  rotation.max_backups = settings_->max_backups;
  rotation.max_age_days = 5;
  rotation.compress = true;
  logger_ = new Logger(Severity::kInfo, settings_->time_format,
                                     std::make_unique<RotatingFile>(std::move(rotation)));
  RegisterForFlush(logger_);
  return base::Error();
}

void ModuleLog::Write(int level, const std::string& message, base::json::Value fields, std::source_location where) {
  if (settings_ == nullptr) return;  // not set up
  Severity severity;
  switch (level) {
    case 0:
      if (!settings_->has_abort_level) return;
      severity = Severity::kPanic;
      break;
    case 2: severity = Severity::kError; break;
    case 3: severity = Severity::kWarning; break;
    case 4: severity = Severity::kInfo; break;
    default: return;
  }
  fields["agent_version"] = AGENT_SHORT_SHA;
  if (settings_->separate_caller_line) {
    fields["calling_file"] = where.file_name();
    fields["calling_line"] = where.line();
  } else {
    fields["calling_file"] = std::string(where.file_name()) + ":" + std::to_string(where.line());
  }
  if (logger_) logger_->Write(severity, message, std::move(fields));
  if (severity == Severity::kPanic) throw PanicEntry{message};
}

}  // namespace tovak::log
