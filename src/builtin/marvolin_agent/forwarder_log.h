// The log forwarder's own log under /opt/tovakagent/etc/MarvolIN-Agent/.
#pragma once

#include <source_location>
#include <string>

#include "base/error.h"
#include "os/layout.h"

namespace tovak::builtin::marvolin_agent {

inline constexpr const char* kLogDir = os::layout::kForwarderLogDir;
inline constexpr char kLogFile[] = "MarvolIN_Agent.txt";

// Start-up: creates the directory and builds the logger.
base::Error SetupLog();

// Levels 0 (panic, then the calling task aborts), 2, 3, 4; id is written as
// "machine_id"; prompt asks on the console before an abort-level entry.
void Log(unsigned level, const std::string& message, const std::string& id, bool prompt,
         std::source_location where = std::source_location::current());

// Log at level 0: the entry (after the console prompt when asked for), then
// the calling task aborts by throwing log::PanicEntry.
[[noreturn]] void Panic(const std::string& message, const std::string& id, bool prompt,
                        std::source_location where = std::source_location::current());

}  // namespace tovak::builtin::marvolin_agent
