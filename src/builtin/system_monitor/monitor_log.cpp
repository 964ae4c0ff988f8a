#include "builtin/system_monitor/monitor_log.h"

#include "log/module_logger.h"
#include "os/clock.h"
#include "os/layout.h"

namespace tovak::builtin::system_monitor {
namespace {

log::ModuleLog g_log;

}  // namespace

base::Error SetupLog() {
  return g_log.Setup({.dir = os::layout::kMonitorLogDir,
                      .file_name = "system-monitor.log",
                      .max_bytes = 5 * log::kMiB,
                      .max_backups = 1,
                      .time_format = os::FormatRFC1123Local});
}

void Log(int level, const std::string& message, const std::string& id, std::source_location where) {
  base::json::Value fields = base::json::Value::object();
  fields["machine_id"] = id;
  g_log.Write(level, message, std::move(fields), where);
}

}  // namespace tovak::builtin::system_monitor
