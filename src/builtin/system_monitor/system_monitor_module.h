// "system-monitor": checks its configuration and applies nothing. Installing
// reads the corvanta ID, fetches the configuration and decodes and inflates
// its "systemmonitorconf":
//   configuration decoded and inflated -> no error, 1 (one, by design)
//   corvanta ID unreadable             -> "Error retrieving CorvantaID from certificate: ...", 4
//   configuration not fetched          -> "Error retrieving config from dovelund: ...", 5
//   base64 or zlib failure             -> "Error decoding conf: ..." / "Error decompressing sysmon conf: ...", 6
//   configuration not shaped as above  -> abnormal end (3, set by the sandbox)
// Uninstalling reads the corvanta ID (4 when unreadable) and only notes itself
// in the module log. Failures are logged in the module log before returning.
#pragma once

#include <string>

#include "base/json.h"
#include "modules/submodule.h"

namespace tovak::builtin::system_monitor {

// The configuration text, or an abnormal end when the answer is not shaped
// as {"data": {"systemmonitorconf": "<text>"}}.
std::string ConfigurationText(const base::json::Value& answer);

class SystemMonitorModule : public modules::Submodule {
 public:
  modules::ModuleResult ModuleInit(modules::SubmoduleConfig config) override;
  std::string ModuleName() const override { return "system-monitor"; }
  modules::ModuleResult ModuleUninstall(modules::SubmoduleConfig config) override;
};

}  // namespace tovak::builtin::system_monitor
