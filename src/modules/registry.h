// The registry: module names as the backend sends them, and the modules
// compiled into the agent.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "modules/submodule.h"

namespace tovak::modules {

// A fresh value of the module registered under exactly this name (whole
// string, case-sensitive), or no module and "submodule not found".
base::Result<std::shared_ptr<Submodule>> SubmoduleChooser(const std::string& name);

// Every module name, in the order the uninstall lists follow:
// hello-world, marvolin-agent, system-monitor, nsclient, pmd, winrm.
const std::vector<std::string>& KnownModules();

}  // namespace tovak::modules
