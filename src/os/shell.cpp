#include "os/shell.h"

#include <utility>

namespace tovak::os {

ShellOutcome RunBashCommand(const std::string& command) {
  return RunProgram({"/bin/bash", "-c", command}, {.capture_output = true});
}

CheckedShellRun RunBashChecked(const std::string& command) { return CheckShellRun(RunBashCommand(command)); }

CheckedShellRun CheckShellRun(ShellOutcome run) {
  if (base::Error err = run.Failure()) return {false, err, ""};
  if (!run.err.empty()) return {false, base::Error(), ""};
  return {true, base::Error(), std::move(run.out)};
}

std::string ShellWord(const std::string& path) {
  bool plain = !path.empty() && path.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._-") ==
                                    std::string::npos;
  if (plain) return path;
  std::string quoted = "'";
  for (char c : path) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

}  // namespace tovak::os
