// The nsclient placeholder's small log under /opt/tovakagent/etc/nsclient/.
#pragma once

#include <source_location>
#include <string>

#include "base/error.h"

namespace tovak::builtin::nsclient {

// Start-up: creates the directory and builds the logger.
base::Error SetupLog();

// Levels 0 (panic, then the calling task aborts), 2, 3, 4.
void Log(int level, const std::string& message, std::source_location where = std::source_location::current());

}  // namespace tovak::builtin::nsclient
