// The log forwarder's shell runner: one command line through bash, reduced to
// the three outcomes the collector operations act on, optionally under a time
// limit that abandons the command instead of stopping it.
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"

namespace tovak::builtin::marvolin_agent {

// Exactly one of: success (rvalue, no err, the output); failure (err set,
// empty output); quiet failure (neither: status 0 but something on stderr).
struct ShellResult {
  bool rvalue = false;
  base::Error err;
  std::string stdout_text;  // filled only on success
};

// Runs the command and waits as long as it takes.
ShellResult ExecuteShellCMD(const std::string& command);

// Runs the command on a task of its own and waits at most limit. Past the
// limit the command keeps running; its result is dropped when it ends.
ShellResult ExecuteShell(const std::string& command, std::chrono::nanoseconds limit);

}  // namespace tovak::builtin::marvolin_agent
