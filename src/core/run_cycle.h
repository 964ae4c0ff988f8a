// The command line and the run cycle: information modes, or one pass over the
// machine ending in the final handler.
#pragma once

#include <exception>
#include <string>
#include <vector>

namespace tovak::core {

// Runs the agent for the given arguments (without the program name) and
// returns the exit status for main to end the process with. Only a pass
// that reaches its time limit ends the process itself.
int RunAgent(const std::string& program, const std::vector<std::string>& args);

// A failure that unwound past everything else, handled as an abort nothing
// catches: error tracking flushed, "panic: " and its text on standard
// error. Returns the exit status (2).
int EscapedFailure(std::exception_ptr failure);

}  // namespace tovak::core
