// Runs a child process with its own environment and captures its output.
#pragma once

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

}  // namespace tovak::testing
