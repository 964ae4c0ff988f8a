// Runs one shell command line as "/bin/bash" "-c" <command> through the
// program runner and captures what it writes. Every caller that runs host
// tools through the shell goes through here, so a run behaves the same
// everywhere: empty standard input, the two outputs kept apart, the child
// reaped. Safe to call from several threads at once.
#pragma once

#include <string>

#include "base/error.h"
#include "os/program.h"

namespace tovak::os {

// How a shell run ended, with both outputs captured.
using ShellOutcome = ProgramOutcome;

// Runs the command and waits until the shell has ended. Both outputs are read
// while it runs, so a large output cannot block it. A process the command
// leaves running in the background does not hold up the return; what it
// writes after the shell has ended is not captured.
ShellOutcome RunBashCommand(const std::string& command);

// The strict reading of a run shared by the agent's shell helpers: success
// only for status 0 with nothing on standard error; a run that ended with
// status 0 but wrote to standard error fails without an error.
struct CheckedShellRun {
  bool success = false;
  base::Error error;         // set when the shell could not run or did not end with status 0
  std::string output;  // standard output, only on success
};
CheckedShellRun RunBashChecked(const std::string& command);
// The same reading of a run already made.
CheckedShellRun CheckShellRun(ShellOutcome run);

// A path as one shell word: unchanged when it holds only characters the shell
// takes literally (every path the agent makes on a real host), else in single
// quotes.
std::string ShellWord(const std::string& path);

}  // namespace tovak::os
