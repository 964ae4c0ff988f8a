#include "backend/cert_lifecycle.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <string>

#include "backend/endpoints.h"
#include "backend/enrolment.h"
#include "backend/http_client.h"
#include "base/text.h"
#include "log/agent_log.h"
#include "os/files.h"

namespace tovak::backend {
namespace {

using base::Error;

constexpr int64_t kSecondsPerDay = 86400;
// Fixed: it does not follow the certificate's own validity.
constexpr int64_t kRenewDays = 95;

// Puts content in place of agent.pem so that a usable agent.pem exists at
// every moment: the new content is written beside it first; agent.pem.old
// then becomes a hard link of the current agent.pem (its bytes and bits, as
// a rename would have left it), and the new file is renamed over agent.pem.
Error ReplaceAgentPem(const std::string& content) {
  const std::string pem = AgentPemPath();
  const std::string fresh = pem + ".new";
  auto [dir, dir_err] = os::OpenDirectory(pem.substr(0, pem.rfind('/')), "rename " + fresh + " " + pem);
  if (dir_err) return dir_err;
  const int at = dir.fd();
  constexpr char kPem[] = "agent.pem";
  constexpr char kOld[] = "agent.pem.old";
  constexpr char kFresh[] = "agent.pem.new";
  constexpr char kOldLink[] = "agent.pem.old.new";

  // Created afresh (0777 less the umask), not with the bits of a leftover.
  ::unlinkat(at, kFresh, 0);
  if (Error err = os::WriteFileAtomic(fresh, content, 0777)) return err;
  // The link is made under a side name and renamed, so an earlier
  // agent.pem.old stays until the new one is complete. A link in agent.pem's
  // place is linked itself, never followed.
  ::unlinkat(at, kOldLink, 0);
  if (::linkat(at, kPem, at, kOldLink, 0) != 0 || ::renameat(at, kOldLink, at, kOld) != 0) {
    int e = errno;
    ::unlinkat(at, kOldLink, 0);
    ::unlinkat(at, kFresh, 0);
    return base::ErrnoError("rename " + pem + " " + pem + ".old", e);
  }
  // rename does nothing when both names are already links of one file.
  ::unlinkat(at, kOldLink, 0);
  if (::renameat(at, kFresh, at, kPem) != 0) {
    int e = errno;
    ::unlinkat(at, kFresh, 0);
    return base::ErrnoError("rename " + fresh + " " + pem, e);
  }
  dir.Sync();
  return Error();
}

}  // namespace

CertificateAge MeasureCertificate(const MachineCertificate& cert, os::TimePoint now) {
  using std::chrono::seconds;
  CertificateAge age;
  // duration_cast drops the fraction towards zero, also for a negative age.
  age.elapsed = std::chrono::duration_cast<seconds>(now - os::TimePoint(seconds(cert.not_before))).count();
  age.validity = cert.not_after - cert.not_before;
  age.renew_threshold = age.validity / 2;
  age.days_to_start_renew = kRenewDays - age.elapsed / kSecondsPerDay;
  return age;
}

base::Result<bool> IsCertRenewNeeded(os::TimePoint now) {
  auto [cert, err] = ReadMachineCertificate();
  if (err) return {false, err};
  CertificateAge age = MeasureCertificate(cert, now);
  log::Log(log::Level::kInfo,
           "Seconds from release: " + std::to_string(age.elapsed) +
               " - renew threshold seconds: " + std::to_string(age.renew_threshold) +
               " - days to start renew: " + std::to_string(age.days_to_start_renew),
           log::kCoreModule);
  return {age.elapsed > age.renew_threshold, Error()};
}

base::Result<bool> IsCertExpired(os::TimePoint now) {
  auto [cert, err] = ReadMachineCertificate();
  if (err) return {false, err};
  CertificateAge age = MeasureCertificate(cert, now);
  log::Log(log::Level::kInfo,
           "Seconds from release: " + std::to_string(age.elapsed) +
               " - expire threshold seconds: " + std::to_string(age.validity),
           log::kCoreModule);
  return {age.elapsed > age.validity, Error()};
}

Error RenewCertificate() {
  log::Timed timed("RenewCertificate");
  auto [client, tls_err] = ConfigureClientMTLS();
  if (tls_err) return tls_err;

  AgentCertificate cert;
  base::json::RecordReader reader = CertificateReader(&cert);
  // The client certificate alone names the machine.
  Request request{.url = BackendEndpoint("/agent/agent/cert_renew/")};
  request.answer_record = &reader;
  auto [response, err] = client.Do(request);
  if (err) return err;
  if (!IsAccepted(response.status_code)) {
    return RejectedAnswer("enroll", base::BoundedBody(response.body));
  }
  // An answer without a certificate for agent.key must not replace a working one.
  if (!response.json_decoded || cert.Certificate.empty() || !MatchesAgentKey(AgentPemContent(cert))) {
    return Error("Received a not valid answer from enroll service: " + base::QuotedBody(response.body));
  }
  return ReplaceAgentPem(AgentPemContent(cert));
}

}  // namespace tovak::backend
