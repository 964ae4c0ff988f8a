// "pmd": a placeholder module; both operations succeed at once and change nothing.
#pragma once

#include "modules/submodule.h"

namespace tovak::builtin::pmd {

class PmdModule : public modules::Submodule {
 public:
  modules::ModuleResult ModuleInit(modules::SubmoduleConfig) override { return {}; }
  std::string ModuleName() const override { return "pmd"; }
  modules::ModuleResult ModuleUninstall(modules::SubmoduleConfig) override { return {}; }
};

}  // namespace tovak::builtin::pmd
