// The six modules compiled into the agent, in one table: key, factory and
// log set-up of each, in the order the uninstall lists follow.
#pragma once

#include <span>

#include "base/error.h"
#include "modules/registry.h"

namespace tovak::builtin {

// hello-world, marvolin-agent, system-monitor, nsclient, pmd, winrm.
std::span<const modules::ModuleEntry> ModuleTable();

// Hands the table to the registry.
void RegisterModules();

// Registers the table and sets up each module's own log (its directory and
// logger), in table order; the first failure stops and is returned.
base::Error SetupModules();

}  // namespace tovak::builtin
