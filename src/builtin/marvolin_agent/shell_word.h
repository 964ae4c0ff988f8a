// Paths placed into the collector's command lines.
#pragma once

#include <string>

namespace tovak::builtin::marvolin_agent {

// The path as one shell word: unchanged when it holds only characters the
// shell takes literally (every path the module makes on a real host), else
// in single quotes.
std::string ShellWord(const std::string& path);

}  // namespace tovak::builtin::marvolin_agent
