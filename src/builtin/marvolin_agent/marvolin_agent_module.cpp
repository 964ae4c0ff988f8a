#include "builtin/marvolin_agent/marvolin_agent_module.h"

#include <optional>
#include <source_location>

#include "backend/agent_conf.h"
#include "backend/machine_certificate.h"
#include "base/base64.h"
#include "base/json.h"
#include "base/zlib.h"
#include "builtin/marvolin_agent/forwarder_log.h"
#include "builtin/marvolin_agent/service_control.h"
#include "builtin/marvolin_agent/td_agent_update.h"

namespace tovak::builtin::marvolin_agent {
namespace {

// Logs the failure at error under id, with the failing line as its caller,
// and hands it back with its exit code.
modules::ModuleResult Failed(const std::string& text, const std::string& id, int64_t exit_code,
                             std::source_location where = std::source_location::current()) {
  Log(2, text, id, false, where);
  return {base::Error(text), exit_code};
}

}  // namespace

// Absence and wrong type end differently. With neither member the result is nullopt, which
// ModuleInit turns into code 5; a "klenkconf" that is present but not a string aborts and does not
// fall back to "tdagentconf".
std::optional<ChosenConf> ChooseConfiguration(const base::json::Value& answer) {
  if (!answer.is_object()) modules::AbortModule("marvolin-agent: module configuration is not a JSON object");
  auto data = answer.find("data");
  if (data == answer.end() || !data->is_object()) {
    modules::AbortModule("marvolin-agent: \"data\" of the module configuration is not a JSON object");
  }
  auto chosen = data->find("klenkconf");
  bool check_only = chosen != data->end();
  if (!check_only) chosen = data->find("tdagentconf");
  if (chosen == data->end()) return std::nullopt;
  if (!chosen->is_string()) {
    modules::AbortModule(std::string("marvolin-agent: \"") + (check_only ? "klenkconf" : "tdagentconf") +
                         "\" is not a JSON string");
  }
  return ChosenConf{chosen->get<std::string>(), check_only};
}

modules::ModuleResult MarvolinAgentModule::ModuleInit(modules::SubmoduleConfig config) {
  auto [id, id_err] = backend::GetCorvantaIDfromCert();
  // No ID exists yet, so the entry is logged with an empty one.
  if (id_err) return Failed("Error retrieving CorvantaID from certificate: " + id_err.text(), "", 4);

  // The module's settings record plays no part in decoding: the answer is read as generic JSON.
  auto [answer, fetch_err] = backend::RetriveModuleConfig(config.ModuleConfigURL, base::json::Value());
  if (fetch_err) return Failed("Error retrieving config from dovelund: " + fetch_err.text(), id, 5);

  std::optional<ChosenConf> chosen = ChooseConfiguration(answer);
  // The fetch worked but held neither member; it shares code 5 with a failed fetch, only without a
  // detail text.
  if (!chosen) return Failed("Error retrieving config from dovelund", id, 5);
  auto [compressed, decode_err] = base::DecodeBase64(chosen->encoded);
  if (decode_err) return Failed("Error decoding conf: " + decode_err.text(), id, 6);
  auto [text, inflate_err] = base::DecompressZlibToString(compressed);
  if (inflate_err) return Failed("Error decompress conf: " + inflate_err.text(), id, 6);
  // A check-only configuration has passed both decoding steps by now, which is the whole check;
  // text is dropped and the host stays untouched.
  if (chosen->check_only) return {};

  Log(4, "installation completed, going for first update", id, false);
  // This error goes back as it is, without an entry from Failed, and the service is not started.
  if (base::Error err = UpdateTdAgent(text, id)) return {err, 1};
  Log(4, "update completed", id, false);
  StartTreasure(id);
  return {};
}

modules::ModuleResult MarvolinAgentModule::ModuleUninstall(modules::SubmoduleConfig) {
  auto [id, id_err] = backend::GetCorvantaIDfromCert();
  // The ID only labels the log entry below, yet failing to read it ends the uninstall with code 4.
  if (id_err) return Failed("Error retrieving CorvantaID from certificate: " + id_err.text(), "", 4);
  Log(4, "Klenk ModuleUninstall called", id, false);
  return {};
}

}  // namespace tovak::builtin::marvolin_agent
