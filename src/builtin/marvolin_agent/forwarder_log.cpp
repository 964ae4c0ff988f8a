#include "builtin/marvolin_agent/forwarder_log.h"

#include "log/module_logger.h"
#include "os/clock.h"
#include "os/console.h"

namespace tovak::builtin::marvolin_agent {
namespace {

log::ModuleLog g_log;

}  // namespace

base::Error SetupLog() {
  return g_log.Setup({.dir = kLogDir,
                      .file_name = kLogFile,
                      .max_bytes = 5 * log::kMiB,
                      .max_backups = 1,
                      .time_format = os::FormatRFC1123Local,
                      .has_abort_level = true});
}

void Log(unsigned level, const std::string& message, const std::string& id, bool prompt, std::source_location where) {
  if (level == 0 && prompt) {
    os::WriteStdout(std::string("Something went really bad, now I'm going to panic, logs are here: ") + kLogDir +
                      kLogFile);
    os::AwaitLine();
  }
  base::json::Value fields = base::json::Value::object();
  fields["machine_id"] = id;
  g_log.Write(level > 4 ? 5 : static_cast<int>(level), message, std::move(fields), where);
}

void Panic(const std::string& message, const std::string& id, bool prompt, std::source_location where) {
  Log(0, message, id, prompt, where);
  throw log::PanicEntry{message};  // not reached: the entry has thrown already
}

}  // namespace tovak::builtin::marvolin_agent
