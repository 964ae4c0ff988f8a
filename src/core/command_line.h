// The command line: boolean options with one or two dashes.
#pragma once

#include <string>
#include <vector>

namespace tovak::core {

struct Options {
  bool version = false;
  bool show_info = false;
  bool interactive = false;
};

struct ParseOutcome {
  enum class Kind { kRun, kHelp, kError } kind = Kind::kRun;
  Options options;
  std::string complaint;  // kError: the parser's complaint
};

// Parses args (without the program name). Parsing stops at the first
// non-option or at "--"; later arguments are ignored.
ParseOutcome ParseCommandLine(const std::vector<std::string>& args);

// The usage listing for the program started as program.
std::string Usage(const std::string& program);

}  // namespace tovak::core
