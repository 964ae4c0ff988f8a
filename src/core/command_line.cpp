/*
 * Parses the boolean options and prints their usage listing, both driven by the table kOptions.
 * ParseCommandLine walks the arguments in order and returns at once on a help request or an error,
 * leaving the options set so far in the outcome.
 */
#include "core/command_line.h"

#include <array>

namespace tovak::core {
namespace {

struct OptionInfo {
  const char* name;
  const char* description;
  // A pointer to member lets the parser set the matching flag without a branch for each option.
  bool Options::*field;
};

// In the order of the usage listing.
constexpr std::array<OptionInfo, 3> kOptions = {{
    {"interactive", "Require interaction during execution", &Options::interactive},
    {"show-info", "Display agent version and info", &Options::show_info},
    {"version", "Show current version and exit", &Options::version},
}};

// Accepts exactly these spellings, so "tRUE" or "yes" fails, and leaves *out untouched on failure.
bool ParseBool(const std::string& text, bool* out) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) return *out = true, true;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) return *out = false, true;
  }
  return false;
}

}  // namespace

ParseOutcome ParseCommandLine(const std::vector<std::string>& args) {
  ParseOutcome outcome;
  for (const std::string& arg : args) {
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-option ("-" alone included)
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) break;  // "--" ends the options
    std::string body = arg.substr(dashes);
    // Refuses "---version", whose body still starts with a dash, and "-=true", which has no name.
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      outcome.kind = ParseOutcome::Kind::kError;
      outcome.complaint = "bad flag syntax: " + arg;
      return outcome;
    }
    // For "--version=false" the body is "version=false", the name "version" and the value "false".
    // Without an equals sign, the name is the whole body.
    auto eq = body.find('=');
    std::string name = body.substr(0, eq);
    const OptionInfo* known = nullptr;
    for (const auto& o : kOptions) {
      if (name == o.name) known = &o;
    }
    // Help is tried only after the table, and any value attached to it is ignored.
    if (known == nullptr) {
      if (name == "h" || name == "help") {
        outcome.kind = ParseOutcome::Kind::kHelp;
        return outcome;
      }
      outcome.kind = ParseOutcome::Kind::kError;
      outcome.complaint = "flag provided but not defined: -" + name;
      return outcome;
    }
    bool value = true;
    // A bare option means true. "-version=" does have a value, the empty text, which ParseBool
    // rejects.
    if (eq != std::string::npos && !ParseBool(body.substr(eq + 1), &value)) {
      outcome.kind = ParseOutcome::Kind::kError;
      outcome.complaint = "invalid boolean value \"" + body.substr(eq + 1) + "\" for -" + name + ": parse error";
      return outcome;
    }
    // A repeated option overwrites the earlier value, so the last one counts.
    outcome.options.*(known->field) = value;
  }
  return outcome;
}

std::string Usage(const std::string& program) {
  std::string out = "Usage of " + program + ":\n";
  for (const auto& o : kOptions) out += std::string("  -") + o.name + "\n    \t" + o.description + "\n";
  return out;
}

}  // namespace tovak::core
