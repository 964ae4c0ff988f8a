// "nsclient": a placeholder module. Installing changes nothing; uninstalling
// only notes in the nsclient log that there was nothing to remove.
#pragma once

#include "modules/submodule.h"

namespace tovak::builtin::nsclient {

class NSClientModule : public modules::Submodule {
 public:
  modules::ModuleResult ModuleInit(modules::SubmoduleConfig) override { return {}; }
  std::string ModuleName() const override { return "nsclient"; }
  modules::ModuleResult ModuleUninstall(modules::SubmoduleConfig config) override;
};

}  // namespace tovak::builtin::nsclient
