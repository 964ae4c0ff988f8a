#include "core/command_line.h"

#include <array>

namespace tovak::core {
namespace {

struct OptionInfo {
  const char* name;
  const char* value_name;  // nullptr for a boolean option
  const char* description;
  bool Options::*flag;
  std::optional<std::string> Options::*value;
};

// In the order of the usage listing.
constexpr std::array<OptionInfo, 9> kOptions = {{
    {"channel", "CHANNEL", "With -provision: the update channel (quality, beta or production; default beta)", nullptr,
     &Options::channel},
    {"force", nullptr, "With -provision: replace the machine id already provisioned", &Options::force, nullptr},
    {"interactive", nullptr, "Require interaction during execution", &Options::interactive, nullptr},
    {"name", "NAME", "With -provision: the name stored with the machine state", nullptr, &Options::name},
    {"provision", "MACHINE_ID", "Write the machine state of a new machine and exit", nullptr, &Options::provision},
    {"show-config", nullptr, "Print every setting, where it comes from, the libraries and signing keys, and exit",
     &Options::show_config, nullptr},
    {"show-info", nullptr, "Display agent version and info", &Options::show_info, nullptr},
    {"status", nullptr, "Print how this machine is from its summary and state files, and exit", &Options::status,
     nullptr},
    {"version", nullptr, "Show current version and exit", &Options::version, nullptr},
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

ParseOutcome Complaint(std::string text) {
  ParseOutcome outcome;
  outcome.kind = ParseOutcome::Kind::kError;
  outcome.complaint = std::move(text);
  return outcome;
}

// One operator's command at a time, and the options that only -provision reads.
ParseOutcome CheckCombination(ParseOutcome outcome) {
  const Options& o = outcome.options;
  if (int{o.show_config} + int{o.status} + int{o.provision.has_value()} > 1) {
    return Complaint("only one of -show-config, -status and -provision at a time");
  }
  if (o.provision) return outcome;
  if (o.name) return Complaint("-name is only for -provision");
  if (o.channel) return Complaint("-channel is only for -provision");
  if (o.force) return Complaint("-force is only for -provision");
  return outcome;
}

}  // namespace

ParseOutcome ParseCommandLine(const std::vector<std::string>& args) {
  ParseOutcome outcome;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") {
      if (i + 1 < args.size()) return Complaint("unexpected argument: " + args[i + 1]);
      break;
    }
    // A word that is no option ("-" alone included) is refused, never ignored:
    // "status" or "help" must not start a pass.
    if (arg.size() < 2 || arg[0] != '-') return Complaint("unexpected argument: " + arg);
    size_t dashes = arg[1] == '-' ? 2 : 1;
    std::string body = arg.substr(dashes);
    if (body.empty() || body[0] == '-' || body[0] == '=') return Complaint("bad flag syntax: " + arg);
    auto eq = body.find('=');
    std::string name = body.substr(0, eq);
    const OptionInfo* known = nullptr;
    for (const auto& o : kOptions) {
      if (name == o.name) known = &o;
    }
    if (known == nullptr) {
      if (name == "h" || name == "help") {
        outcome.kind = ParseOutcome::Kind::kHelp;
        return outcome;
      }
      return Complaint("flag provided but not defined: -" + name);
    }
    if (known->value != nullptr) {
      std::string value;
      if (eq != std::string::npos) {
        value = body.substr(eq + 1);
      } else if (i + 1 < args.size()) {
        value = args[++i];
      } else {
        return Complaint("flag needs an argument: -" + name);
      }
      outcome.options.*(known->value) = value;
      continue;
    }
    bool value = true;
    if (eq != std::string::npos && !ParseBool(body.substr(eq + 1), &value)) {
      return Complaint("invalid boolean value \"" + body.substr(eq + 1) + "\" for -" + name + ": parse error");
    }
    outcome.options.*(known->flag) = value;
  }
  return CheckCombination(std::move(outcome));
}

std::string Usage(const std::string& program) {
  std::string out = "Usage of " + program + ":\n";
  for (const auto& o : kOptions) {
    out += std::string("  -") + o.name;
    if (o.value_name != nullptr) out += std::string(" ") + o.value_name;
    out += std::string("\n    \t") + o.description + "\n";
  }
  return out;
}

}  // namespace tovak::core
