// Runs one outside program and waits for it: the single place where the agent
// starts processes. Every run behaves the same: empty standard input, only the
// three standard descriptors passed on, every signal at its default and none
// blocked, the child reaped. Safe to call from several threads at once; it
// keeps no state between calls.
//
// Test builds take the children's PATH from the in-process seam "PATH"
// (os::ScopedTestSeam) when one is set, so tests put fake host tools first
// without changing the environment other tasks may be reading.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace tovak::os {

struct ProgramOptions {
  // Find argv[0] through PATH, as a shell would; else argv[0] is the path.
  bool search_path = false;
  // Read standard output and standard error into the outcome; else both go to /dev/null.
  bool capture_output = false;
};

struct ProgramOutcome {
  bool started = false;  // false: error says why the program could not be run
  int exit_status = -1;  // the status of a normal exit, else -1
  int signal = 0;        // the signal that ended the program, else 0
  std::string out;       // standard output, when captured
  std::string err;       // standard error, when captured
  base::Error error;           // a failure to start or to wait for the program

  // The failure of a run that did not end with status 0: the start failure,
  // "exit status <n>" or "signal: <name>" ("signal: killed"). None for status 0.
  base::Error Failure() const;
};

// Runs argv (argv[0] the program) and waits until it has ended. A start
// failure reads `exec: "<name>": <reason>` when the program was searched for
// on PATH, else "fork/exec <path>: <reason>"; the reason is the program's own
// ("no such file or directory" only for a program that is not there), or
// what the run lacks ("cannot open /dev/null for the discarded output: ..."). Captured outputs are read while
// it runs, so a large output cannot block it; a process it leaves running in
// the background does not hold up the return, and what that one writes after
// the program has ended is not captured.
ProgramOutcome RunProgram(const std::vector<std::string>& argv, const ProgramOptions& options = {});

}  // namespace tovak::os
