// The command line and the run cycle: information modes, or one pass over the
// machine ending in the final handler.
#pragma once

#include <string>
#include <vector>

namespace tovak::core {

// Runs the agent for the given arguments (without the program name) and
// returns the exit status. Ways out that end the process themselves (full
// removal, an abort nothing catches) do not return.
int RunAgent(const std::string& program, const std::vector<std::string>& args);

}  // namespace tovak::core
