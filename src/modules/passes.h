// The install and uninstall passes of an enabled machine, and the module lists
// they and full removal work on. Every module call goes through the sandbox and
// leaves one report line; nothing in a pass stops it early or fails it.
#pragma once

#include <vector>

#include "backend/agent_conf.h"
#include "records/agent_state.h"
#include "records/execution_result.h"

namespace tovak::modules {

// Installs or refreshes each listed module, in list order: one "I" line per
// module found in the registry; an unknown name is a warning and no line.
std::vector<records::SubmoduleResult> RunModules(const std::vector<backend::AgentModule>& active,
                                              const records::AgentState& state);

// Uninstalls each listed module, in list order: one "U" line per module found.
std::vector<records::SubmoduleResult> RunUninstallModules(const std::vector<backend::AgentModule>& modules,
                                                       const records::AgentState& state);

// Every known module that no active entry names exactly, with the
// description "Module disabled", in the order of KnownModules.
std::vector<backend::AgentModule> RetriveUninstallModules(const std::vector<backend::AgentModule>& active);

// Every known module, in the order of KnownModules, with empty description and address.
std::vector<backend::AgentModule> RetriveAllModules();

}  // namespace tovak::modules
