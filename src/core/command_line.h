// The command line: boolean options with one or two dashes, and the few
// options of -provision that take a value.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tovak::core {

struct Options {
  bool version = false;
  bool show_info = false;
  bool interactive = false;
  bool show_config = false;
  bool status = false;
  // -provision MACHINE_ID [-name NAME] [-channel CHANNEL] [-force]
  std::optional<std::string> provision;
  std::optional<std::string> name;
  std::optional<std::string> channel;
  bool force = false;
};

struct ParseOutcome {
  enum class Kind { kRun, kHelp, kError } kind = Kind::kRun;
  Options options;
  std::string complaint;  // kError: the parser's complaint
};

// Parses args (without the program name). Every argument must be an option
// or the value of one; "--" ends the options, and nothing may follow it.
ParseOutcome ParseCommandLine(const std::vector<std::string>& args);

// The usage listing for the program started as program.
std::string Usage(const std::string& program);

}  // namespace tovak::core
