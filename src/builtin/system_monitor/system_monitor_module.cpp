#include "builtin/system_monitor/system_monitor_module.h"

#include <source_location>

#include "backend/agent_conf.h"
#include "backend/machine_certificate.h"
#include "base/base64.h"
#include "base/json.h"
#include "base/zlib.h"
#include "builtin/system_monitor/monitor_log.h"

namespace tovak::builtin::system_monitor {
namespace {

// Logs the failure at error under id, with the failing line as its caller,
// and hands it back with its exit code.
modules::ModuleResult Failed(const std::string& text, const std::string& id, int64_t exit_code,
                             std::source_location where = std::source_location::current()) {
  Log(2, text, id, where);
  return {base::Error(text), exit_code};
}

}  // namespace

// Checks one level at a time, since each lookup relies on the level above being an object.
// AbortModule must not return: the code after each check dereferences what was just tested.
std::string ConfigurationText(const base::json::Value& answer) {
  if (!answer.is_object()) modules::AbortModule("system-monitor: module configuration is not a JSON object");
  auto data = answer.find("data");
  // The comparison with end() has to come first, as the end iterator must not be dereferenced.
  if (data == answer.end() || !data->is_object()) {
    modules::AbortModule("system-monitor: \"data\" of the module configuration is not a JSON object");
  }
  auto conf = data->find("systemmonitorconf");
  if (conf == data->end() || !conf->is_string()) {
    modules::AbortModule("system-monitor: \"systemmonitorconf\" is not a JSON string");
  }
  return conf->get<std::string>();
}

modules::ModuleResult SystemMonitorModule::ModuleInit(modules::SubmoduleConfig config) {
  auto [id, id_err] = backend::GetCorvantaIDfromCert();
  // No id could be read, so the entry carries an empty one; later failures are logged under the
  // real id.
  if (id_err) return Failed("Error retrieving CorvantaID from certificate: " + id_err.text(), "", 4);

  // The empty settings record is the fetch's target; it is never filled.
  auto [answer, fetch_err] = backend::RetriveModuleConfig(config.ModuleConfigURL, base::json::Value());
  if (fetch_err) return Failed("Error retrieving config from dovelund: " + fetch_err.text(), id, 5);

  // Base64 is the outer layer and zlib the inner one, so decoding comes before inflating. Both
  // failures share code 6 and differ only in their text.
  auto [compressed, decode_err] = base::DecodeBase64(ConfigurationText(answer));
  if (decode_err) return Failed("Error decoding conf: " + decode_err.text(), id, 6);
  auto [inflated, inflate_err] = base::DecompressZlibToString(compressed);
  // Only the error matters here; the inflated text is dropped.
  if (inflate_err) return Failed("Error decompressing sysmon conf: " + inflate_err.text(), id, 6);
  return {base::Error(), 1};
}

modules::ModuleResult SystemMonitorModule::ModuleUninstall(modules::SubmoduleConfig) {
  auto [id, id_err] = backend::GetCorvantaIDfromCert();
  if (id_err) return Failed("Error retrieving CorvantaID from certificate: " + id_err.text(), "", 4);
  Log(4, "Uninstalling Sysmon", id);
  return {};
}

}  // namespace tovak::builtin::system_monitor
