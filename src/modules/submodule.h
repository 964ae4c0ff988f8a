// The contract every built-in module fulfils, the record a module is given,
// and the operations the passes hand to the sandbox bound to one module.
//
// Exit codes as the agent reads them: 0 success, 1 an error returned with
// code 0, 2 deadline passed, 3 abnormal end (the last three set by the
// sandbox); any other value is the module's own failure code.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "records/agent_state.h"

namespace tovak::modules {

// Handed to a module by value; the module owns its copy.
struct SubmoduleConfig {
  // The module's configuration address from the agent configuration; empty
  // when the module is being uninstalled.
  std::string ModuleConfigURL;
  // The machine state of the pass, for the module's agent log entries.
  records::AgentState AgentState;
};

// What a working operation gives back: an error (empty on success) and an exit code.
struct ModuleResult {
  base::Error err;
  int64_t exitCode = 0;
};

// A module. Values keep nothing between calls: the registry makes a fresh
// one for every lookup. Calls run on a task of their own (see sandbox.h) and
// may be abandoned at the deadline while they keep running.
class Submodule {
 public:
  virtual ~Submodule() = default;

  // Installs the module, or brings an installed one up to date with its configuration.
  virtual ModuleResult ModuleInit(SubmoduleConfig config) = 0;
  // The module's registry key.
  virtual std::string ModuleName() const = 0;
  // Removes what the module installed, whether or not it ever was.
  virtual ModuleResult ModuleUninstall(SubmoduleConfig config) = 0;
};

// One working operation bound to one module value; the bound value lives as
// long as the operation does.
using BoundOperation = std::function<ModuleResult(SubmoduleConfig)>;

BoundOperation BindModuleInit(std::shared_ptr<Submodule> module);
BoundOperation BindModuleUninstall(std::shared_ptr<Submodule> module);

// Ends the calling module abnormally; the sandbox records exit code 3 and
// logs why as the failure's error message.
[[noreturn]] void AbortModule(const std::string& why);

}  // namespace tovak::modules
