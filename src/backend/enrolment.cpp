#include "backend/enrolment.h"

#include <memory>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "backend/endpoints.h"
#include "backend/http_client.h"
#include "base/text.h"
#include "log/agent_log.h"
#include "os/files.h"

namespace tovak::backend {
// The reader is built before the answer exists and keeps pointers into out, so out must outlive
// it.
base::json::RecordReader CertificateReader(AgentCertificate* out) {
  base::json::RecordReader reader("AgentCertificate");
  reader.Text("certificate_id", &out->CertificateID)
      .Text("full_ca_chain", &out->FullChainCA)
      .Text("certificate", &out->Certificate)
      .Text("ca", &out->CA)
      .Text("server", &out->Server);
  return reader;
}

// Two results are needed because enabled alone cannot tell an explicit false from a missing flag:
// the caller starts both at false, and only a boolean value sets answered.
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

// The machine's own certificate must come first, since ParseMachineCertificate looks at the first
// PEM block only.
std::string AgentPemContent(const AgentCertificate& cert) { return cert.Certificate + "\n" + cert.FullChainCA; }

// Loads the private key, then walks the PEM text until one certificate fits it. With a missing or
// unreadable key the loop is never entered and the result is false.
bool MatchesAgentKey(const std::string& content) {
  using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;
  Bio key_file(BIO_new_file(AgentKeyPath().c_str(), "r"), BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      key_file ? PEM_read_bio_PrivateKey(key_file.get(), nullptr, nullptr, nullptr) : nullptr, EVP_PKEY_free);
  // The memory BIO reads content in place without copying it, so content must stay unchanged until
  // the search ends.
  Bio certs(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())), BIO_free);
  bool matches = false;
  // A block that is no certificate is skipped; the search goes on to the end.
  while (key && certs && !matches && !BIO_eof(certs.get())) {
    std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(certs.get(), nullptr, nullptr, nullptr),
                                                      X509_free);
    matches = cert && X509_check_private_key(cert.get(), key.get()) == 1;
  }
  // Failed PEM reads leave entries in this thread's OpenSSL error queue, where a later reader of
  // the queue would take them for its own.
  ERR_clear_error();
  return matches;
}

base::Result<bool> CheckIfEnabled(const records::AgentState& state) {
  log::Timed timed("CheckIfEnabled");
  bool enabled = false;
  bool answered = false;
  base::json::RecordReader reader = MachineEnabledReader(&enabled, &answered);
  Request request{.url = BackendEndpoint("/agent/agent/{machineID}/enabled/"), .machine_id = state.MachineID};
  request.answer_record = &reader;
  auto [response, err] = ConfigureClientBase().Do(request);
  if (err) return {false, err};
  // Returned as a failure, so that it cannot pass for a false answer; CheckActivation treats the
  // same status as "not yet".
  if (response.status_code == 404) return {false, base::Error("received 404")};
  // 204 and 300 pass this test, but Do never decodes them, so the json_decoded test below still
  // rejects them.
  if (!IsAccepted(response.status_code)) {
    return {false, RejectedAnswer("enabled", base::BoundedBody(response.body))};
  }
  // Removal follows a false answer, so only an answer that says so counts:
  // a page that is not JSON or an object without the flag is no answer.
  if (!response.json_decoded || !answered) {
    return {false, base::Error("Received a not valid answer from enabled service: " + base::QuotedBody(response.body))};
  }
  return {enabled, base::Error()};
}

base::Result<bool> CheckActivation(const records::AgentState& state) {
  log::Timed timed("CheckActivation");
  AgentCertificate cert;
  base::json::RecordReader reader = CertificateReader(&cert);
  Request request{.url = BackendEndpoint("/agent/agent/{machineID}/certs/latest/"), .machine_id = state.MachineID};
  request.answer_record = &reader;
  auto [response, err] = ConfigureClientBase().Do(request);
  if (err) return {false, err};
  if (response.status_code == 404) return {false, base::Error()};
  if (!IsAccepted(response.status_code)) {
    return {false, RejectedAnswer("renew", base::BoundedBody(response.body))};
  }
  // A certificate that is empty, unreadable or for another key would enable a
  // machine that cannot authenticate.
  if (!response.json_decoded || cert.Certificate.empty() || !MatchesAgentKey(AgentPemContent(cert))) {
    return {false, base::Error("Received a not valid answer from renew service: " + base::QuotedBody(response.body))};
  }
  if (base::Error write_err = os::WriteFileAtomic(AgentPemPath(), AgentPemContent(cert))) return {false, write_err};
  if (base::Error write_err = os::WriteFileAtomic(AgentCaPath(), cert.FullChainCA)) return {false, write_err};
  return {true, base::Error()};
}

}  // namespace tovak::backend
