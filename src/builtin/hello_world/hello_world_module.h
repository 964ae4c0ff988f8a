// "hello-world": the sample module. Installing fetches its configuration and
// greets with the configured message in the agent log:
//   greeting written          -> no error, 0
//   configuration not fetched -> the fetch error unchanged, 4
//   settings not readable     -> "error casting backendConfig raw data: ...", 5
//   answer not a JSON object  -> abnormal end (3, set by the sandbox)
// Uninstalling does nothing.
#pragma once

#include <string>
#include <utility>

#include "base/error.h"
#include "base/json.h"
#include "modules/submodule.h"

namespace tovak::builtin::hello_world {

// The module's settings, the member "data" of its configuration.
struct HelloWorldBackendConfig {
  std::string Message;  // "message"
};

// The settings in a configuration answer: its "data" (null when missing)
// written out as JSON and read back as the record. An answer that is not a
// JSON object ends the task abnormally.
base::Result<HelloWorldBackendConfig> ReadSettings(base::json::Value answer);

class HelloWorldModule : public modules::Submodule {
 public:
  modules::ModuleResult ModuleInit(modules::SubmoduleConfig config) override;
  std::string ModuleName() const override { return "hello-world"; }
  modules::ModuleResult ModuleUninstall(modules::SubmoduleConfig) override { return {}; }
};

}  // namespace tovak::builtin::hello_world
