// The command line and the run cycle: information modes, or one pass over the
// machine ending in the final handler.
#pragma once

#include <exception>
#include <string>
#include <vector>

namespace tovak::core {

// Runs the agent for the given arguments (without the program name) and
// returns the exit status. Ways out that end the process themselves (full
// removal, an abort nothing catches) do not return.
int RunAgent(const std::string& program, const std::vector<std::string>& args);

// Ends the process for a failure that unwound past everything else, as an
// abort nothing catches: "panic: " and its text on standard error, status 2.
[[noreturn]] void DieOfEscapedFailure(std::exception_ptr failure);

}  // namespace tovak::core
