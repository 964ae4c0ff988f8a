// "winrm": a placeholder module; both operations succeed at once and change nothing.
#pragma once

#include "modules/submodule.h"

namespace tovak::builtin::winrm {

class WinRMModule : public modules::Submodule {
 public:
  modules::ModuleResult ModuleInit(modules::SubmoduleConfig) override { return {}; }
  std::string ModuleName() const override { return "winrm"; }
  modules::ModuleResult ModuleUninstall(modules::SubmoduleConfig) override { return {}; }
};

}  // namespace tovak::builtin::winrm
