// Runs a child process with its own environment and captures its output.
#pragma once

#include <sys/types.h>
#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace tovak::testing {

struct ProcessResult {
  int status = -1;       // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// argv[0] is the program path. env replaces the whole environment. The child
// is killed after timeout_seconds so a hanging program fails its test.
ProcessResult RunProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                         const std::string& stdin_text = "", int timeout_seconds = 120);

// The bytes `gzip -6 -n` makes of data, as the release tool compresses a program.
std::string Gzipped(const std::string& data);

// Starts argv with output thrown away and kills it with SIGKILL once
// kill_after has passed, unless it ended before. Returns the exit status (or
// 128 + signal, -1 when it could not start); *killed tells whether the kill
// ended it.
int RunKilledAfter(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                   std::chrono::microseconds kill_after, bool* killed);
// Starts a child in the background with the test program's environment:
// standard input from /dev/null, standard output and error into output_path
// (nobody reads a pipe while the test runs). Throws when it cannot start.
pid_t SpawnBackground(const std::vector<std::string>& argv, const std::string& output_path);

// Reaps a child started without RunProcess; false when it is still running
// after limit.
bool WaitForExit(pid_t pid, std::chrono::milliseconds limit);

// Stops a child started without RunProcess: SIGTERM, then SIGKILL when it
// has not ended within limit; it is reaped either way.
void StopProcess(pid_t pid, std::chrono::milliseconds limit);

}  // namespace tovak::testing
