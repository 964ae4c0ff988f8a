// The system monitor's own log under /Applications/tovakagent/log/.
#pragma once

#include <source_location>
#include <string>

#include "base/error.h"

namespace tovak::builtin::system_monitor {

// Start-up: creates the directory and builds the logger.
base::Error SetupLog();

// Levels 2, 3, 4; this log has no abort level. id is written as "machine_id".
void Log(int level, const std::string& message, const std::string& id,
         std::source_location where = std::source_location::current());

}  // namespace tovak::builtin::system_monitor
