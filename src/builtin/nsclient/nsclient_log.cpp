#include "builtin/nsclient/nsclient_log.h"

#include "log/module_logger.h"
#include "os/clock.h"
#include "os/layout.h"

namespace tovak::builtin::nsclient {
namespace {

log::ModuleLog g_log;

}  // namespace

base::Error SetupLog() {
  return g_log.Setup({.dir = os::layout::kNsclientLogDir,
                      .file_name = "nsclient.log",
                      .max_bytes = log::kMiB,
                      .max_backups = 3,
                      .time_format = os::FormatRFC3339UTC,
                      .separate_caller_line = true,
                      .has_abort_level = true});
}

void Log(int level, const std::string& message, std::source_location where) {
  g_log.Write(level, message, base::json::Value::object(), where);
}

}  // namespace tovak::builtin::nsclient
