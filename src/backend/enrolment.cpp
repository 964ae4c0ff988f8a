#include "backend/enrolment.h"

#include "backend/http_client.h"
#include "backend/endpoints.h"
#include "base/files.h"
#include "base/text.h"
#include "log/agent_log.h"

namespace tovak::backend {
base::json::RecordReader CertificateReader(AgentCertificate* out) {
  base::json::RecordReader reader("AgentCertificate");
  reader.Text("certificate_id", &out->CertificateID)
      .Text("full_ca_chain", &out->FullChainCA)
      .Text("certificate", &out->Certificate)
      .Text("ca", &out->CA)
      .Text("server", &out->Server);
  return reader;
}

base::json::RecordReader MachineEnabledReader(bool* enabled, bool* answered) {
  base::json::RecordReader reader("MachineEnabled");
  reader.Custom("enabled", [enabled, answered](const base::json::Value& v) {
    if (!v.is_boolean()) return base::Error("json: cannot unmarshal " + base::json::KindOf(v) + " into field MachineEnabled.enabled of type bool");
    *enabled = v.get<bool>();
    *answered = true;
    return base::Error();
  });
  return reader;
}

std::string AgentPemContent(const AgentCertificate& cert) { return cert.Certificate + "\n" + cert.FullChainCA; }

std::pair<bool, base::Error> CheckIfEnabled(const core::AgentState& state) {
  log::Timed timed("CheckIfEnabled");
  bool enabled = false;
  bool answered = false;
  base::json::RecordReader reader = MachineEnabledReader(&enabled, &answered);
  Request request{.url = BackendEndpoint("/agent/agent/{machineID}/enabled/"), .machine_id = state.MachineID};
  request.answer_record = &reader;
  auto [response, err] = ConfigureClientBase().Do(request);
  if (err) return {false, err};
  if (response.status_code == 404) return {false, base::Error("received 404")};
  if (!IsAccepted(response.status_code)) {
    return {false, base::Error("Received a not valid return code from enabled service: " + base::TrimSpace(response.body))};
  }
  // Removal follows a false answer, so only an answer that says so counts:
  // a page that is not JSON or an object without the flag is no answer.
  if (!response.json_decoded || !answered) {
    return {false, base::Error("Received a not valid answer from enabled service: " + base::QuotedBody(response.body))};
  }
  return {enabled, base::Error()};
}

std::pair<bool, base::Error> CheckActivation(const core::AgentState& state) {
  log::Timed timed("CheckActivation");
  AgentCertificate cert;
  base::json::RecordReader reader = CertificateReader(&cert);
  Request request{.url = BackendEndpoint("/agent/agent/{machineID}/certs/latest/"), .machine_id = state.MachineID};
  request.answer_record = &reader;
  auto [response, err] = ConfigureClientBase().Do(request);
  if (err) return {false, err};
  if (response.status_code == 404) return {false, base::Error()};
  if (!IsAccepted(response.status_code)) {
    return {false, base::Error("Received a not valid return code from renew service: " + base::TrimSpace(response.body))};
  }
  // An empty certificate would enable a machine that cannot authenticate.
  if (!response.json_decoded || cert.Certificate.empty()) {
    return {false, base::Error("Received a not valid answer from renew service: " + base::QuotedBody(response.body))};
  }
  if (base::Error write_err = base::WriteFileAtomic(AgentPemPath(), AgentPemContent(cert))) return {false, write_err};
  if (base::Error write_err = base::WriteFileAtomic(AgentCaPath(), cert.FullChainCA)) return {false, write_err};
  return {true, base::Error()};
}

}  // namespace tovak::backend
