// The registry: module names as the backend sends them, and the modules
// compiled into the agent. The modules themselves live a layer up
// (builtin/), which hands its table in at start-up.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "modules/submodule.h"

namespace tovak::modules {

// One module compiled into the agent: its key, how to make a fresh value of
// it, and how to set up the log it keeps of its own (none for most).
struct ModuleEntry {
  const char* name;
  std::shared_ptr<Submodule> (*make)();
  base::Error (*setup_log)();
};

// The table every lookup and pass uses from now on, in uninstall order. Set
// once, before any pass.
void UseModuleTable(std::span<const ModuleEntry> table);

// A fresh value of the module registered under exactly this name (whole
// string, case-sensitive), or no module and "submodule not found".
base::Result<std::shared_ptr<Submodule>> SubmoduleChooser(const std::string& name);

// Every module name, in the table's order, which the uninstall lists follow.
const std::vector<std::string>& KnownModules();

}  // namespace tovak::modules
