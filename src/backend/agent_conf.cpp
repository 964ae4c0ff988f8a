#include "backend/agent_conf.h"

#include "backend/endpoints.h"
#include "backend/http_client.h"
#include "base/text.h"
#include "log/agent_log.h"
#include "machine/machine_state.h"

namespace tovak::backend {

// The reader keeps pointers into out, so out must outlive it and stay where it is until decoding
// is done.
base::json::RecordReader AgentBackendConfReader(AgentBackendConf* out) {
  base::json::RecordReader reader("AgentBackendConf");
  reader.Text("machine_id", &out->MachineID)
      .Int("corvanta_id", &out->CorvantaID)
      .Bool("enabled", &out->Enabled)
      .Text("agent_channel", &out->AgentChannel)
      .Int("submit_startup_minute", &out->SubmitStartupMinute)
      .Custom("active_modules", [out](const base::json::Value& v) {
        return base::json::DecodeList<AgentModule>(v, &out->ActiveModules, [](const base::json::Value& e, AgentModule* m) {
          return base::json::RecordReader("AgentModule")
              .Text("name", &m->ModuleName)
              .Text("description", &m->Description)
              .Text("config_url", &m->ConfigURL)
              .Decode(e);
        });
      });
  return reader;
}

std::string Render(const AgentBackendConf& conf) {
  std::string modules;
  for (const auto& m : conf.ActiveModules) {
    // One space parts the modules: two give [{a b c} {d e f}], none gives [].
    modules += (modules.empty() ? "{" : " {") + m.ModuleName + " " + m.Description + " " + m.ConfigURL + "}";
  }
  return "{" + conf.MachineID + " " + std::to_string(conf.CorvantaID) + " " + (conf.Enabled ? "true" : "false") + " " +
         conf.AgentChannel + " " + std::to_string(conf.SubmitStartupMinute) + " [" + modules + "]}";
}

base::Result<AgentBackendConf> GetAgentConf(const records::AgentState& state) {
  log::Timed timed("GetAgentConf");
  auto [client, client_err] = ConfigureClientMTLS();
  if (client_err) return {AgentBackendConf{}, client_err};

  AgentBackendConf conf;
  base::json::RecordReader reader = AgentBackendConfReader(&conf);
  Request request{.url = BackendEndpoint("/agent/agent/conf/"), .headers = {{"TovakAgent-MachineID", state.MachineID}}};
  request.answer_record = &reader;
  auto [response, err] = client.Do(request);
  if (err) return {AgentBackendConf{}, err};
  // Only 200 will do here, while RetriveModuleConfig leaves the choice to IsAccepted. Failures
  // return a new empty record, so whatever the reader has already put into conf does not reach the
  // caller.
  if (response.status_code != 200) {
    return {AgentBackendConf{},
            RejectedAnswer("enabled", base::BoundedBody(response.body))};
  }
  return {conf, base::Error()};
}

base::Result<records::AgentState> ParseAgentConf(const records::AgentState& state, const AgentBackendConf& conf) {
  log::Timed timed("ParseAgentConf");
  if (conf.AgentChannel == state.UpdateChannel) return {state, base::Error()};
  records::AgentState changed = state;
  changed.UpdateChannel = conf.AgentChannel;
  if (base::Error err = machine::CommitState(changed)) {
    return {state, err.Prefixed("Error committing new conf machine state: ")};
  }
  return {changed, base::Error()};
}

base::Result<base::json::Value> RetriveModuleConfig(const std::string& config_url, base::json::Value target) {
  auto [client, client_err] = ConfigureClientMTLS();
  if (client_err) return {base::json::Value(), client_err};
  Request request{.url = config_url};
  request.decode_generic = true;
  auto [response, err] = client.Do(request);
  if (err) return {base::json::Value(), err};
  if (!IsAccepted(response.status_code)) {
    return {base::json::Value(), RejectedAnswer("agent module configuration", base::BoundedBody(response.body))};
  }
  // Moved, never copied: a copy recurses once per nesting level.
  return {response.json_decoded ? std::move(response.json) : std::move(target), base::Error()};
}

}  // namespace tovak::backend
