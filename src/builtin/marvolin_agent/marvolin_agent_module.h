// "marvolin-agent": keeps the host's td-agent log collector running with the
// configuration the backend holds for this machine. Installing reads the
// corvanta ID, fetches the module configuration and takes "klenkconf" (only
// checked) or else "tdagentconf" (applied), both zlib-compressed and base64:
//   checked, or applied and the service started -> no error, 0
//   update could not start (temp dir, installed file unreadable) -> that error, 1
//   corvanta ID unreadable               -> "Error retrieving CorvantaID from certificate: ...", 4
//   configuration not fetched / no member -> "Error retrieving config from dovelund[: ...]", 5
//   base64 or zlib failure               -> "Error decoding conf: ..." / "Error decompress conf: ...", 6
//   answer not shaped as expected, or a td-agent step failed -> abnormal end (3, set by the sandbox)
// Uninstalling changes nothing on the host; it only notes itself in the module log.
#pragma once

#include <optional>
#include <string>

#include "base/json.h"
#include "modules/submodule.h"

namespace tovak::builtin::marvolin_agent {

struct ChosenConf {
  std::string encoded;
  bool check_only;  // from "klenkconf": decoded to prove it sound, never applied
};

// "klenkconf" when present, else "tdagentconf"; none when neither is there.
// An answer not shaped as {"data": {...: "<text>"}} ends the task abnormally.
std::optional<ChosenConf> ChooseConfiguration(const base::json::Value& answer);

class MarvolinAgentModule : public modules::Submodule {
 public:
  modules::ModuleResult ModuleInit(modules::SubmoduleConfig config) override;
  std::string ModuleName() const override { return "marvolin-agent"; }
  modules::ModuleResult ModuleUninstall(modules::SubmoduleConfig config) override;
};

}  // namespace tovak::builtin::marvolin_agent
