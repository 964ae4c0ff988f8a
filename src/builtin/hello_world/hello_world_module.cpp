#include "builtin/hello_world/hello_world_module.h"

#include "backend/agent_conf.h"
#include "base/json.h"
#include "log/agent_log.h"

namespace tovak::builtin::hello_world {

modules::ModuleResult HelloWorldModule::ModuleInit(modules::SubmoduleConfig config) {
  // The empty settings record is the fetch's target: an answer that is not
  // decoded comes back as it, which is no JSON object.
  auto [answer, fetch_err] = backend::RetriveModuleConfig(config.ModuleConfigURL, base::json::Value());
  if (fetch_err) return {fetch_err, 4};
  if (!answer.is_object()) modules::AbortModule("hello-world: module configuration is not a JSON object");

  auto data = answer.find("data");
  base::json::Value raw = data != answer.end() ? std::move(*data) : base::json::Value();
  HelloWorldBackendConfig settings;
  base::Error read_err = base::json::RecordReader("HelloWorldBackendConfig")
                             .Text("message", &settings.Message)
                             .DecodeText(base::json::Encode(raw));
  if (read_err) {
    base::Error err = read_err.Prefixed("error casting backendConfig raw data: ");
    log::Log(log::Level::kInfo, err.text(), ModuleName(), config.AgentState);
    return {err, 5};
  }
  log::Log(log::Level::kInfo, "Hi from the agent module hello-world: " + settings.Message, ModuleName(), config.AgentState);
  return {};
}

}  // namespace tovak::builtin::hello_world
