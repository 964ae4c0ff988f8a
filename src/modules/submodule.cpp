/*
 * Wraps a module's install or uninstall method into a callable for the sandbox, and gives modules
 * a way to end themselves.
 */
#include "modules/submodule.h"

#include <stdexcept>
#include <utility>

namespace tovak::modules {

BoundOperation BindModuleInit(std::shared_ptr<Submodule> module) {
  return [module = std::move(module)](SubmoduleConfig config) { return module->ModuleInit(std::move(config)); };
}

BoundOperation BindModuleUninstall(std::shared_ptr<Submodule> module) {
  return [module = std::move(module)](SubmoduleConfig config) { return module->ModuleUninstall(std::move(config)); };
}

// Unwinds to the catch in moduleRunner, unless the module catches it first.
void AbortModule(const std::string& why) { throw std::runtime_error(why); }

}  // namespace tovak::modules
