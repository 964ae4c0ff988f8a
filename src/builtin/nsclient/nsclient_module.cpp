#include "builtin/nsclient/nsclient_module.h"

#include "builtin/nsclient/nsclient_log.h"

namespace tovak::builtin::nsclient {

modules::ModuleResult NSClientModule::ModuleUninstall(modules::SubmoduleConfig) {
  Log(4, "Uninstall skipped");
  return {};
}

}  // namespace tovak::builtin::nsclient
