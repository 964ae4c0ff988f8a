#include "builtin/module_table.h"

#include <memory>

#include "builtin/hello_world/hello_world_module.h"
#include "builtin/marvolin_agent/forwarder_log.h"
#include "builtin/marvolin_agent/marvolin_agent_module.h"
#include "builtin/nsclient/nsclient_log.h"
#include "builtin/nsclient/nsclient_module.h"
#include "builtin/pmd/pmd_module.h"
#include "builtin/system_monitor/monitor_log.h"
#include "builtin/system_monitor/system_monitor_module.h"
#include "builtin/winrm/winrm_module.h"

namespace tovak::builtin {
namespace {

template <class M>
std::shared_ptr<modules::Submodule> Make() {
  return std::make_shared<M>();
}

// One line per built-in module.
constexpr modules::ModuleEntry kModules[] = {
    {"hello-world", &Make<hello_world::HelloWorldModule>, nullptr},
    {"marvolin-agent", &Make<marvolin_agent::MarvolinAgentModule>, &marvolin_agent::SetupLog},
    {"system-monitor", &Make<system_monitor::SystemMonitorModule>, &system_monitor::SetupLog},
    {"nsclient", &Make<nsclient::NSClientModule>, &nsclient::SetupLog},
    {"pmd", &Make<pmd::PmdModule>, nullptr},
    {"winrm", &Make<winrm::WinRMModule>, nullptr},
};

}  // namespace

std::span<const modules::ModuleEntry> ModuleTable() { return kModules; }

void RegisterModules() { modules::UseModuleTable(kModules); }

base::Error SetupModules() {
  RegisterModules();
  for (const modules::ModuleEntry& entry : kModules) {
    if (entry.setup_log == nullptr) continue;
    if (base::Error err = entry.setup_log()) return err;
  }
  return base::Error();
}

}  // namespace tovak::builtin
