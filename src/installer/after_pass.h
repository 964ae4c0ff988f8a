// Run after every pass (the service's ExecStopPost) with how systemd saw the
// pass end. Records it, and when it was the first pass of a program the
// installer put in place and it ended worse than the previous program's last
// pass, puts the previous program back and never installs the refused one again.
#pragma once

#include <string>

namespace tovak::installer {

// What systemd hands an ExecStopPost command (systemd.exec(5)).
struct PassOutcome {
  std::string service_result;  // SERVICE_RESULT: success, exit-code, signal, core-dump, timeout, ...
  std::string exit_code;       // EXIT_CODE: exited, killed, dumped
  std::string exit_status;     // EXIT_STATUS: a number, or a signal name
};

// The outcome from the process environment.
PassOutcome OutcomeFromEnvironment();

// Returns the one line that says what was recorded or done.
std::string AfterPass(const PassOutcome& outcome);

}  // namespace tovak::installer
