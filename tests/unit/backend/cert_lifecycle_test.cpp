/*
 * Tests the age checks of the agent's machine certificate, the reading of its ID and its renewal
 * over HTTP. The tests put agent.pem and its companions into the etc directory of a fresh root,
 * call the function under test, and compare results, log lines and files with what they expect.
 * Certificates come from the Python PKI tool or the fake backend, so dates, common name and key
 * can be chosen. For renewal, the fixture first installs a certificate with its key and prepares a
 * second one for the same key, which the backend's routes can hand out.
 */
#include "backend/cert_lifecycle.h"

#include <sys/stat.h>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "backend/machine_certificate.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "unit/update/fresh_root_fixture.h"

namespace tovak::backend {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::FileMode;
using testing::ReadAll;
using testing::TempDir;
using testing::WriteAll;

// A machine certificate from the test PKI with chosen dates (ISO, UTC).
std::string IssueCertificate(const TempDir& dir, const std::string& cn, const std::string& not_before,
                             const std::string& not_after) {
  std::string pki = testing::SourceDir() + "/testing/pki.py";
  std::map<std::string, std::string> env{{"PATH", "/usr/bin:/bin"}};
  // The CA is made on the first call for a directory and reused after that. Later calls write to
  // the same issued.pem, so the text is returned rather than the path.
  if (!fs::exists(dir.Join("ca/ca.pem"))) {
    EXPECT_EQ(testing::RunProcess({"/usr/bin/python3", pki, "ca", dir.Join("ca")}, env).status, 0);
  }
  std::string out = dir.Join("issued.pem");
  testing::ProcessResult r =
      testing::RunProcess({"/usr/bin/python3", pki, "machine", dir.Join("ca"), "--cn", cn, "--not-before", not_before,
                           "--not-after", not_after, "--out-cert", out, "--out-key", dir.Join("issued.key")},
                          env);
  EXPECT_EQ(r.status, 0) << r.err;
  return ReadAll(out);
}

// Gives a moment counted from the certificate's own start date, so that the threshold cases do not
// depend on the clock of the machine that runs them. A start of 2024-01-01 and an offset of
// 8208000 s, which is 95 days, give 2024-04-05.
os::TimePoint At(const std::string& pem, std::chrono::milliseconds after_not_before) {
  auto [cert, err] = ParseMachineCertificate(pem);
  EXPECT_FALSE(err) << err.text();
  return os::TimePoint(std::chrono::seconds(cert.not_before)) + after_not_before;
}

class CertLifecycleTest : public testing::FreshRootTest {
 protected:
  std::string Etc(const std::string& name) const { return Host("/opt/tovakagent/etc/" + name); }

  // The files of the etc directory with their contents.
  std::map<std::string, std::string> EtcFiles() const {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(Etc(""))) {
      // Directories appear as a marker, so comparing two of these maps shows a file added,
      // removed, changed or replaced by a directory. Modes are not part of it; tests that care
      // check FileMode.
      files[entry.path().filename().string()] = entry.is_regular_file() ? ReadAll(entry.path().string()) : "<dir>";
    }
    return files;
  }
};

TEST_F(CertLifecycleTest, ThresholdsAreStrictWholeSeconds) {
  using std::chrono::milliseconds;
  TempDir pki;
  // 190 days are 16416000 seconds, the expire threshold, and half of that, 8208000, is the renew
  // threshold. For the 90-day certificate below they are 7776000 and 3888000. Both checks turn
  // true only above their threshold, so an age equal to it is still false.
  const std::string c190 = IssueCertificate(pki, "12345", "2024-01-01T00:00:00", "2024-07-09T00:00:00");
  const std::string c90 = IssueCertificate(pki, "12345", "2024-01-01T00:00:00", "2024-03-31T00:00:00");
  constexpr int64_t kDay = 86400;
  struct Case {
    const std::string* pem;
    milliseconds after_not_before;
    bool renew;
    bool expired;
    std::string renew_line;
    std::string expire_line;
  } cases[] = {
      {&c190, milliseconds(8208000LL * 1000), false, false,
       "Seconds from release: 8208000 - renew threshold seconds: 8208000 - days to start renew: 0",
       "Seconds from release: 8208000 - expire threshold seconds: 16416000"},
      // A fraction of a second over the threshold does not count.
      {&c190, milliseconds(8208000LL * 1000 + 999), false, false,
       "Seconds from release: 8208000 - renew threshold seconds: 8208000 - days to start renew: 0",
       "Seconds from release: 8208000 - expire threshold seconds: 16416000"},
      {&c190, milliseconds(8208001LL * 1000), true, false,
       "Seconds from release: 8208001 - renew threshold seconds: 8208000 - days to start renew: 0",
       "Seconds from release: 8208001 - expire threshold seconds: 16416000"},
      {&c190, milliseconds(16416000LL * 1000), true, false,
       "Seconds from release: 16416000 - renew threshold seconds: 8208000 - days to start renew: -95",
       "Seconds from release: 16416000 - expire threshold seconds: 16416000"},
      {&c190, milliseconds(16416001LL * 1000), true, true,
       "Seconds from release: 16416001 - renew threshold seconds: 8208000 - days to start renew: -95",
       "Seconds from release: 16416001 - expire threshold seconds: 16416000"},
      // Not yet valid: the age is negative, cut towards zero.
      {&c190, milliseconds(-500), false, false,
       "Seconds from release: 0 - renew threshold seconds: 8208000 - days to start renew: 95",
       "Seconds from release: 0 - expire threshold seconds: 16416000"},
      {&c190, milliseconds((-2 * kDay - 5) * 1000), false, false,
       "Seconds from release: -172805 - renew threshold seconds: 8208000 - days to start renew: 97",
       "Seconds from release: -172805 - expire threshold seconds: 16416000"},
      {&c90, milliseconds(45 * kDay * 1000), false, false,
       "Seconds from release: 3888000 - renew threshold seconds: 3888000 - days to start renew: 50",
       "Seconds from release: 3888000 - expire threshold seconds: 7776000"},
      {&c90, milliseconds(46 * kDay * 1000), true, false,
       "Seconds from release: 3974400 - renew threshold seconds: 3888000 - days to start renew: 49",
       "Seconds from release: 3974400 - expire threshold seconds: 7776000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.renew_line);
    // The block appended after the real certificate holds no decodable certificate, yet both
    // checks must succeed, so they may not fail on what follows the first one.
    WriteAll(Etc("agent.pem"),
             *c.pem + "\n" + "-----BEGIN CERTIFICATE-----\nchain ignored\n-----END CERTIFICATE-----\n");
    os::TimePoint now = At(*c.pem, c.after_not_before);
    auto [renew, renew_err] = IsCertRenewNeeded(now);
    auto [expired, expire_err] = IsCertExpired(now);
    EXPECT_FALSE(renew_err) << renew_err.text();
    EXPECT_FALSE(expire_err) << expire_err.text();
    EXPECT_EQ(renew, c.renew);
    EXPECT_EQ(expired, c.expired);
    // Exactly one line per check is expected, in call order, so swapping the two calls above or
    // logging anything more breaks the comparison.
    EXPECT_EQ(NewLogMessages(), (std::vector<std::string>{c.renew_line, c.expire_line}));
  }
}

TEST_F(CertLifecycleTest, UnreadableCertificateFailsEveryCheckAndReader) {
  struct Case {
    std::optional<std::string> content;  // nullopt: no agent.pem
    std::string failure;
  } cases[] = {
      {std::nullopt, "open " + Etc("agent.pem") + ": no such file or directory"},
      {"no certificate in here\n", "failed to find any PEM data in certificate input"},
  };
  for (const Case& c : cases) {
    fs::remove(Etc("agent.pem"));
    if (c.content) WriteAll(Etc("agent.pem"), *c.content);
    auto [renew, renew_err] = IsCertRenewNeeded();
    auto [expired, expire_err] = IsCertExpired();
    auto [id, id_err] = GetCorvantaIDFromCert();
    auto [id2, id2_err] = GetCorvantaIDfromCert();
    EXPECT_FALSE(renew);
    EXPECT_FALSE(expired);
    EXPECT_EQ(renew_err.text(), c.failure);
    EXPECT_EQ(expire_err.text(), c.failure);
    EXPECT_EQ(id_err.text(), c.failure);
    EXPECT_EQ(id2_err.text(), c.failure);
    EXPECT_EQ(id, "");
    EXPECT_EQ(id2, "");
  }
  // This is read after both cases, so neither may have logged an age line: a certificate that
  // cannot be read stops the checks before they log.
  EXPECT_TRUE(NewLogMessages().empty());
}

TEST_F(CertLifecycleTest, CorvantaIDIsTheCommonNameAsWritten) {
  TempDir pki;
  // The ID is text, not a number: the zeros of 00042 must survive. An empty common name gives an
  // empty ID without an error, so only the error tells it apart from an unreadable certificate.
  for (const std::string cn : {"12345", "", "00042"}) {
    WriteAll(Etc("agent.pem"), IssueCertificate(pki, cn, "2024-01-01T00:00:00", "2034-01-01T00:00:00"));
    for (auto reader : {&GetCorvantaIDFromCert, &GetCorvantaIDfromCert}) {
      auto [id, err] = reader();
      EXPECT_FALSE(err) << err.text();
      EXPECT_EQ(id, cn);
    }
  }
}

// Renewal against the fake backend, presenting a certificate of the test CA.
class RenewalTest : public CertLifecycleTest {
 protected:
  void SetUp() override {
    CertLifecycleTest::SetUp();
    backend_url_.emplace("TOVAK_TEST_BACKEND_URL", backend_.server.url());
    testing::MachineCertOptions current;
    current.with_chain = true;
    backend_.server.MakeMachineCert(Etc("agent.pem"), Etc("agent.key"), current);
    ::chmod(Etc("agent.pem").c_str(), 0640);
    WriteAll(Etc("agent.ca"), "the CA as activation stored it\n");
    // The certificate the backend hands out: same key, later dates.
    testing::MachineCertOptions renewed;
    // The renewed certificate must be for the key already in agent.key, because a certificate for
    // another key is refused. No new key file is wanted, so the key path passed below is empty.
    renewed.existing_key = Etc("agent.key");
    renewed.not_before = "-60";
    backend_.server.MakeMachineCert(root_.Join("renewed.pem"), "", renewed);
    renewed_pem_ = ReadAll(root_.Join("renewed.pem"));
    chain_pem_ = ReadAll(backend_.server.ca_file());
  }

  TrustedBackend backend_;
  // The optional lets SetUp set the seam from the running server's address. Being declared after
  // backend_, it is destroyed before the server.
  std::optional<os::ScopedTestSeam> backend_url_;
  std::string renewed_pem_;
  std::string chain_pem_;
};

TEST_F(RenewalTest, AcceptedAnswerReplacesAgentPemAndKeepsTheFormerOne) {
  // An older backup is already there, so the test shows that renewal overwrites it with the
  // certificate being replaced instead of failing or keeping it.
  WriteAll(Etc("agent.pem.old"), "a renewal before\n");
  backend_.server.SetRoutes(
      json::array({{{"method", "GET"},
                    {"path", "/agent/agent/cert_renew/"},
                    {"require_client_cert", true},
                    {"body_json", {{"certificate", renewed_pem_}, {"full_ca_chain", chain_pem_}}}}}));
  auto before = EtcFiles();

  base::Error err = RenewCertificate();
  ASSERT_FALSE(err) << err.text();

  auto after = EtcFiles();
  EXPECT_EQ(after["agent.pem"], renewed_pem_ + "\n" + chain_pem_);
  EXPECT_EQ(after["agent.pem.old"], before["agent.pem"]);
  EXPECT_EQ(after["agent.key"], before["agent.key"]);
  EXPECT_EQ(after["agent.ca"], before["agent.ca"]);
  EXPECT_EQ(after.size(), 4u);  // nothing left beside them
  // The backup keeps the 0640 given in SetUp, while the new file gets 0777 less the umask: with a
  // umask of 022 that is 0755.
  EXPECT_EQ(FileMode(Etc("agent.pem.old")), 0640u);
  EXPECT_EQ(FileMode(Etc("agent.pem")), 0777u & ~testing::CurrentUmask());

  auto requests = backend_.server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["path"], "/agent/agent/cert_renew/");
  EXPECT_EQ(requests[0]["body"], "");
  // The request identifies the machine through its client certificate, with common name 12345; the
  // body is empty and the machine ID header must be absent.
  EXPECT_TRUE(requests[0]["client_cert_verified"].get<bool>());
  EXPECT_EQ(requests[0]["client_cert_cn"], "12345");
  EXPECT_FALSE(requests[0]["headers"].contains("TovakAgent-MachineID"));

  // The next check reads the new certificate's dates.
  auto [renew, check_err] = IsCertRenewNeeded();
  EXPECT_FALSE(check_err);
  EXPECT_FALSE(renew);
}

TEST_F(RenewalTest, RejectedOrEmptyAnswersChangeNoFile) {
  std::string long_body(1000, 'x');
  // Statuses 409 and 500 give the "return code" failure with the trimmed body in full, even at
  // 1000 characters. Status 300 falls under the "answer" failure instead, where the body is cut to
  // 200 characters.
  struct Case {
    json route;
    std::string failure;
  } cases[] = {
      {{{"status", 409}, {"body", "  already renewed\n"}},
       "Received a not valid return code from enroll service: already renewed"},
      {{{"status", 500}, {"body", long_body}}, "Received a not valid return code from enroll service: " + long_body},
      {{{"status", 200}, {"body", " <html>maintenance</html> "}},
       "Received a not valid answer from enroll service: <html>maintenance</html>"},
      {{{"status", 200}, {"body_json", {{"certificate", ""}, {"full_ca_chain", "chain"}}}},
       R"(Received a not valid answer from enroll service: {"certificate":"","full_ca_chain":"chain"})"},
      // A JSON answer that does not decode: the decoding failure, unchanged.
      {{{"status", 201}, {"body", long_body}, {"headers", {{"Content-Type", "application/json"}}}},
       base::json::Parse(long_body).error.text()},
      {{{"status", 300}, {"body", long_body}},
       "Received a not valid answer from enroll service: " + long_body.substr(0, 200)},
  };
  auto before = EtcFiles();
  for (const Case& c : cases) {
    json route = c.route;
    route["path"] = "/agent/agent/cert_renew/";
    backend_.server.SetRoutes(json::array({route}));
    base::Error err = RenewCertificate();
    ASSERT_TRUE(err) << c.failure;
    EXPECT_EQ(err.text(), c.failure);
    EXPECT_EQ(EtcFiles(), before) << c.failure;
  }
}

// Only a certificate for agent.key may replace agent.pem.
TEST_F(RenewalTest, CertificateNotForTheKeyChangesNoFile) {
  testing::MachineCertOptions other;
  backend_.server.MakeMachineCert(root_.Join("other.pem"), root_.Join("other.key"), other);
  const std::string other_pem = ReadAll(root_.Join("other.pem"));
  const std::string key_pem = ReadAll(Etc("agent.key"));
  // These bodies are valid JSON and fail one step later, on the certificate itself: no PEM at all,
  // a certificate for another key, a block of another type, and a certificate block whose content
  // is no certificate.
  const std::string cases[] = {
      json{{"certificate", "not a certificate"}, {"full_ca_chain", "x"}}.dump(),
      json{{"certificate", other_pem}, {"full_ca_chain", chain_pem_}}.dump(),
      json{{"certificate", key_pem}}.dump(),  // a PEM block, but no certificate
      json{{"certificate", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"}}.dump(),
  };
  auto before = EtcFiles();
  for (const std::string& body : cases) {
    backend_.server.SetRoutes(json::array({{{"path", "/agent/agent/cert_renew/"},
                                            {"headers", {{"Content-Type", "application/json"}}},
                                            {"body", "  " + body + "\n"}}}));
    base::Error err = RenewCertificate();
    EXPECT_EQ(err.text(), "Received a not valid answer from enroll service: " + body.substr(0, 200));
    EXPECT_EQ(EtcFiles(), before) << body.substr(0, 60);
  }
  // The certificate may come after others in the answer.
  backend_.server.SetRoutes(json::array({{{"path", "/agent/agent/cert_renew/"},
                                          {"body_json", {{"certificate", other_pem + renewed_pem_}}}}}));
  // The whole certificate text of the answer is stored, the foreign certificate included. Without
  // a full_ca_chain the chain part is empty, so the file ends with just the joining newline.
  EXPECT_FALSE(RenewCertificate());
  EXPECT_EQ(ReadAll(Etc("agent.pem")), other_pem + renewed_pem_ + "\n");
}

TEST_F(RenewalTest, FailedWriteOrLinkLeavesAgentPemUsable) {
  backend_.server.SetRoutes(
      json::array({{{"path", "/agent/agent/cert_renew/"},
                    {"body_json", {{"certificate", renewed_pem_}, {"full_ca_chain", chain_pem_}}}}}));
  std::string pem_before = ReadAll(Etc("agent.pem"));
  // Two separate steps are made to fail: opening agent.pem.new for the new text, and moving
  // agent.pem to agent.pem.old.
  struct Case {
    std::string blocked;  // a directory where the renewal needs a file
    std::string failure;
  } cases[] = {
      {"agent.pem.new", "open " + Etc("agent.pem.new") + ": is a directory, not a regular file"},
      {"agent.pem.old", "rename " + Etc("agent.pem") + " " + Etc("agent.pem.old") + ": is a directory"},
  };
  for (const Case& c : cases) {
    fs::create_directory(Etc(c.blocked));
    base::Error err = RenewCertificate();
    EXPECT_EQ(err.text(), c.failure);
    EXPECT_EQ(ReadAll(Etc("agent.pem")), pem_before);
    EXPECT_EQ(FileMode(Etc("agent.pem")), 0640u);
    auto files = EtcFiles();
    files.erase(c.blocked);
    // Once the blocking directory is left out, three files remain, so a failed backup must not
    // leave agent.pem.new behind, nor a failed write an agent.pem.old.
    EXPECT_EQ(files.size(), 3u) << c.blocked;  // agent.pem, agent.key, agent.ca
    // The blocking directory goes again, so that it cannot disturb the next case or the renewal
    // after the loop, which has to succeed.
    fs::remove(Etc(c.blocked));
  }
  // The mutual-TLS client still loads the certificate that stayed.
  EXPECT_FALSE(RenewCertificate());
  EXPECT_EQ(ReadAll(Etc("agent.pem.old")), pem_before);
}

TEST_F(RenewalTest, WithoutAKeyNothingIsSent) {
  // The client certificate cannot be presented without its key, and renewal must then fail before
  // any request instead of going on without one.
  fs::remove(Etc("agent.key"));
  auto before = EtcFiles();
  EXPECT_TRUE(RenewCertificate());
  EXPECT_TRUE(backend_.server.Requests().empty());
  EXPECT_EQ(EtcFiles(), before);
}

}  // namespace
}  // namespace tovak::backend
