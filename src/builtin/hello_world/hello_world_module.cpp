#include "builtin/hello_world/hello_world_module.h"

#include "backend/agent_conf.h"
#include "base/json.h"
#include "log/agent_log.h"

namespace tovak::builtin::hello_world {

base::Result<HelloWorldBackendConfig> ReadSettings(base::json::Value answer) {
  if (!answer.is_object()) modules::AbortModule("hello-world: module configuration is not a JSON object");
  auto data = answer.find("data");
  // Moved, never copied: a copy of a deep value recurses once per level.
  base::json::Value raw = data != answer.end() ? std::move(*data) : base::json::Value();
  HelloWorldBackendConfig settings;
  base::Error err = base::json::RecordReader("HelloWorldBackendConfig")
                        .Text("message", &settings.Message)
                        .DecodeText(base::json::Encode(raw));
  if (err) return {HelloWorldBackendConfig{}, err};
  return {settings, base::Error()};
}

modules::ModuleResult HelloWorldModule::ModuleInit(modules::SubmoduleConfig config) {
  // The empty settings record is the fetch's target: an answer that is not
  // decoded comes back as it, which is no JSON object.
  auto [answer, fetch_err] = backend::RetriveModuleConfig(config.ModuleConfigURL, base::json::Value());
  if (fetch_err) return {fetch_err, 4};

  auto [settings, read_err] = ReadSettings(std::move(answer));
  if (read_err) {
    base::Error err = read_err.Prefixed("error casting backendConfig raw data: ");
    log::Log(log::Level::kInfo, err.text(), ModuleName());
    return {err, 5};
  }
  log::Log(log::Level::kInfo, "Hi from the agent module hello-world: " + settings.Message, ModuleName());
  return {};
}

}  // namespace tovak::builtin::hello_world
