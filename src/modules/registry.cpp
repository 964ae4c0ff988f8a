/*
 * Maps module names to factories for the compiled-in modules and lists those names.
 * SubmoduleChooser scans the table and calls the matching factory, so two lookups never share an
 * object. KnownModules keeps a separate list in its own order, so a new module has to be added to
 * both: a name only in that list would be looked up in vain.
 */
#include "modules/registry.h"

#include <functional>

#include "builtin/hello_world/hello_world_module.h"
#include "builtin/marvolin_agent/marvolin_agent_module.h"
#include "builtin/nsclient/nsclient_module.h"
#include "builtin/pmd/pmd_module.h"
#include "builtin/system_monitor/system_monitor_module.h"
#include "builtin/winrm/winrm_module.h"

namespace tovak::modules {
namespace {

struct Registration {
  const char* key;
  std::shared_ptr<Submodule> (*make)();
};

template <class M>
std::shared_ptr<Submodule> Make() {
  return std::make_shared<M>();
}

// One line per built-in module.
constexpr Registration kRegistry[] = {
    {"pmd", &Make<builtin::pmd::PmdModule>},
    {"winrm", &Make<builtin::winrm::WinRMModule>},
    {"nsclient", &Make<builtin::nsclient::NSClientModule>},
    {"hello-world", &Make<builtin::hello_world::HelloWorldModule>},
    {"marvolin-agent", &Make<builtin::marvolin_agent::MarvolinAgentModule>},
    {"system-monitor", &Make<builtin::system_monitor::SystemMonitorModule>},
};

}  // namespace

base::Result<std::shared_ptr<Submodule>> SubmoduleChooser(const std::string& name) {
  for (const Registration& r : kRegistry) {
    // Compares characters, not pointers, since name is a std::string; a factory runs only on a
    // match.
    if (name == r.key) return {r.make(), base::Error()};
  }
  return {nullptr, base::Error("submodule not found")};
}

const std::vector<std::string>& KnownModules() {
  // Built on the first call and kept until the process ends, so the returned reference stays
  // valid.
  static const std::vector<std::string> names = {"hello-world", "marvolin-agent", "system-monitor",
                                                 "nsclient",    "pmd",            "winrm"};
  return names;
}

}  // namespace tovak::modules
