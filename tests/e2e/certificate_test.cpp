// Certificate care of an enabled pass through the real program: renewal at
// half the certificate's life, self-disabling when it expired or cannot be
// read, and renewal failures in the execution report.
#include <algorithm>
#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "backend/machine_certificate.h"
#include "e2e/agent_sandbox.h"
#include "os/file_md5.h"
#include "support/fake_backend.h"

namespace tovak::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Machine m-1 on channel beta, already enabled. Routes serves its replies under these same two
// values, so a change here must be made there too.
constexpr char kEnabledState[] = R"({"MachineID":"m-1","Enabled":true,"Name":"web01","UpdateChannel":"beta"})";
constexpr int kDay = 86400;

class CertificateRun : public ::testing::Test {
 protected:
  void SetUp() override { box_ = NewSandbox(); }

  // A sandbox of an enabled machine pointed at the fake backend.
  std::unique_ptr<AgentSandbox> NewSandbox() const {
    auto box = std::make_unique<AgentSandbox>();
    // One fake server plays both the backend and the update site; SSL_CERT_FILE makes the program
    // accept the CA behind its certificate.
    box->env["TOVAK_TEST_BACKEND_URL"] = backend_.url();
    box->env["TOVAK_TEST_UPDATE_URL"] = backend_.url();
    box->env["SSL_CERT_FILE"] = backend_.ca_file();
    box->WriteState(kEnabledState);
    // A recognisable text instead of a real chain: a later comparison shows at once whether a run
    // rewrote agent.ca.
    WriteAll(box->Host("/opt/tovakagent/etc/agent.ca"), "the chain activation stored\n");
    return box;
  }

  // Resolves against the current box_, so a path must be asked for again once box_ has been
  // replaced.
  std::string Etc(const std::string& name) const { return box_->Host("/opt/tovakagent/etc/" + name); }

  // A machine certificate issued `age_days` ago, valid for 190 days.
  void InstallCertificate(int age_days) const {
    MachineCertOptions cert;
    cert.with_chain = true;
    // An offset in seconds from now, negative for the past: 100 days gives "-8640000", and 191
    // days lies one day beyond the validity.
    cert.not_before = std::to_string(-age_days * kDay);
    backend_.MakeMachineCert(Etc("agent.pem"), Etc("agent.key"), cert);
  }

  // The backend of an enabled machine; the update check finds the program current.
  void Routes(const Json& renewal) const {
    std::string md5 = os::HashFileMD5(box_->ProgramPath()).value;
    Json renew = renewal;
    renew["path"] = "/agent/agent/cert_renew/";
    Json conf = {{"machine_id", "m-1"},     {"corvanta_id", 12345},       {"enabled", true},
                 {"agent_channel", "beta"}, {"submit_startup_minute", 0}, {"active_modules", Json::array()}};
    backend_.SetRoutes(Json::array({
        {{"method", {"HEAD", "GET"}},
         {"path", "/linux/tovakagent/beta/tovakagent-updater.bin.md5"},
         {"body_json", {{"MD5", md5}}}},
        renew,
        {{"path", "/agent/agent/conf/"}, {"require_client_cert", true}, {"body_json", conf}},
        {{"method", "POST"}, {"path", "/agent/agent/m-1/log/"}},
        {{"method", "PUT"}, {"path_prefix", "/agent/agent/m-1/startupinfo/"}},
    }));
  }

  // Requests received since the `from`-th.
  std::vector<nlohmann::json> RequestsSince(size_t from) const {
    auto all = backend_.Requests();
    // The clamp keeps the start iterator within the list: from 7 with only 5 requests gives an
    // empty result.
    return std::vector<nlohmann::json>(all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())),
                                       all.end());
  }

  std::vector<std::string> PathsSince(size_t from) const {
    std::vector<std::string> paths;
    for (const auto& r : RequestsSince(from)) paths.push_back(r["path"]);
    return paths;
  }

  // The core line of the last execution report received.
  Json CoreLine() const {
    // Each report overwrites the one before, so the last wins. Without any report this stays null,
    // and a comparison of its exit_code with a number fails.
    Json core;
    for (const auto& r : backend_.Requests()) {
      if (r["path"] == "/agent/agent/m-1/log/") core = Json::parse(r["body"].get<std::string>())["submodules"][0];
    }
    return core;
  }

  // Log messages from the first one of the certificate step on.
  std::vector<std::string> CertificateStepMessages() const {
    auto all = Messages(box_->LogLines());
    // Either message can open the step, depending on whether the certificate could be read. If
    // neither was logged the result is empty, which the size assertions in the tests catch before
    // they index into it.
    auto first = std::find_if(all.begin(), all.end(), [](const std::string& m) {
      return m.starts_with("Seconds from release: ") || m.starts_with("Error checking the certificate");
    });
    return std::vector<std::string>(first, all.end());
  }

  // Reads the file left on disk, not what the pass held in memory. A state without Enabled makes
  // get<bool> throw, so it cannot pass for a disabled machine.
  bool StateEnabled() const { return nlohmann::json::parse(box_->ReadState())["Enabled"].get<bool>(); }

  FakeBackend backend_;
  std::unique_ptr<AgentSandbox> box_;
};

TEST_F(CertificateRun, HalfLifeRenewsOnceAndKeepsTheFormerCertificate) {
  // The threshold is half of 190 days: 16416000 / 2 = 8208000 seconds, or 95 days. At 100 days the
  // age is 8640000 seconds, and the prefix 86400 expected in the log leaves up to 99 seconds for
  // the run to get there.
  InstallCertificate(100);
  Routes({{"action", "issue_cert"}, {"require_client_cert", true}});
  std::string former = ReadAll(Etc("agent.pem"));

  ProcessResult r = box_->Run({});
  EXPECT_EQ(r.status, 0) << r.err;

  auto messages = CertificateStepMessages();
  ASSERT_GE(messages.size(), 3u);
  // 100 days and a few seconds: the threshold passed five days ago.
  EXPECT_TRUE(messages[0].starts_with("Seconds from release: 86400")) << messages[0];
  EXPECT_TRUE(messages[0].ends_with(" - renew threshold seconds: 8208000 - days to start renew: -5")) << messages[0];
  EXPECT_TRUE(messages[1].ends_with(" - expire threshold seconds: 16416000")) << messages[1];
  EXPECT_EQ(messages[2], "Machine is enabled: true");

  // The replaced certificate is kept byte for byte beside the new one, while agent.ca is left
  // alone although the answer brings a chain.
  EXPECT_EQ(ReadAll(Etc("agent.pem.old")), former);
  EXPECT_EQ(ReadAll(Etc("agent.ca")), "the chain activation stored\n");
  std::string renewed = ReadAll(Etc("agent.pem"));
  // The renewed file is the certificate, a line end and then the chain, which here is the fake
  // backend's CA file.
  EXPECT_TRUE(renewed.ends_with("\n" + ReadAll(backend_.ca_file()))) << renewed;
  auto [cert, err] = backend::ParseMachineCertificate(renewed);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(cert.common_name, "12345");
  EXPECT_EQ(cert.not_after - cert.not_before, 190 * kDay);

  auto paths = PathsSince(0);
  auto renewal = std::find(paths.begin(), paths.end(), "/agent/agent/cert_renew/");
  // A missing renewal gives the end iterator, which is not less than any position, so this also
  // fails when no renewal was sent.
  EXPECT_LT(renewal, std::find(paths.begin(), paths.end(), "/agent/agent/conf/"));
  EXPECT_EQ(CoreLine()["exit_code"], 0);
  EXPECT_TRUE(StateEnabled());

  // The next pass reads the new certificate: nothing to renew.
  size_t sent = backend_.Requests().size();
  EXPECT_EQ(box_->Run({}).status, 0);
  paths = PathsSince(sent);
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "/agent/agent/cert_renew/"), 0);
  // The single configuration request proves that the second pass really ran, so the zero above is
  // not the result of an early exit.
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "/agent/agent/conf/"), 1);
}

TEST_F(CertificateRun, ExpiredOrUnreadableCertificateDisablesTheMachine) {
  struct Case {
    std::string name;
    int age_days;                    // -1: agent.pem holds no certificate
    // The two "" entries of the expired case stand for the threshold lines, whose seconds differ
    // from run to run.
    std::vector<std::string> lines;  // from the certificate step on; "" matches any line
    std::string event;
  } cases[] = {
      {"expired",
       191,
       {"", "", "Machine disabled!!! Certificate is expired", "Machine is enabled: true"},
       "Machine auto disabled for certificate expired m-1"},
      {"unreadable",
       -1,
       {"Error checking the certificate renew state: failed to find any PEM data in certificate input",
        "Machine disabled!!! Certificate read error"},
       "Machine auto disabled for certificate error m-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case left its machine disabled, so each starts from a fresh state. This must
    // come before the certificate is written, because Etc follows box_.
    box_ = NewSandbox();
    // Message events go to the fake backend's error-tracking sink.
    box_->env["TOVAK_TEST_ENVIRONMENT"] = "BETA";
    // The path of the DSN is the project number, so events arrive at /api/1/envelope/, the path
    // counted below.
    box_->env["TOVAK_TEST_SENTRY_DSN"] =
        "https://0123456789abcdef0123456789abcdef@127.0.0.1:" + std::to_string(backend_.port()) + "/1";
    box_->env["TOVAK_TEST_TIME_SCALE"] = "1";
    if (c.age_days < 0) {
      WriteAll(Etc("agent.pem"), "not a certificate\n");
    } else {
      InstallCertificate(c.age_days);
    }
    Routes({{"action", "issue_cert"}});
    // The backend is shared by the cases; counting from here keeps the requests of the previous
    // one out.
    size_t sent = backend_.Requests().size();

    box_->Run({});

    auto messages = CertificateStepMessages();
    ASSERT_GE(messages.size(), c.lines.size());
    for (size_t i = 0; i < c.lines.size(); ++i) {
      if (!c.lines[i].empty()) {
        EXPECT_EQ(messages[i], c.lines[i]);
      }
    }
    // The disabling reaches the state file only: the expired case still logs "Machine is enabled:
    // true" afterwards, and both go on to send their report.
    EXPECT_FALSE(StateEnabled());
    auto paths = PathsSince(sent);
    EXPECT_EQ(std::count(paths.begin(), paths.end(), "/agent/agent/cert_renew/"), 0);
    // The pass goes on as enabled, up to its execution report.
    EXPECT_EQ(std::count(paths.begin(), paths.end(), "/agent/agent/m-1/log/"), 1);
    size_t events = 0;
    for (const auto& q : RequestsSince(sent)) {
      if (q["path"] == "/api/1/envelope/" && q["body"].get<std::string>().find(c.event) != std::string::npos) ++events;
    }
    EXPECT_EQ(events, 1u);
  }
}

TEST_F(CertificateRun, RenewalFailuresReachTheReportAndKeepAUsableCertificate) {
  struct Case {
    std::string name;
    Json renewal;
    bool block_write;
    std::string update_url_path;  // appended to the update endpoint
    std::string failure;
    std::string update_warning;  // "" for none
  } cases[] = {
      {"conflict, and the update fails too",
       {{"status", 409}, {"body", "  already renewed\n"}},
       false,
       "/elsewhere",
       "Received a not valid return code from enroll service: already renewed",
       "Error updating self: Not-2xx response during HEAD request to " + backend_.url() +
           "/elsewhere/linux/tovakagent/beta/tovakagent-updater.bin.md5: 404 Not Found"},
      {"a certificate that is not one",
       {{"body_json", {{"certificate", "garbage"}, {"full_ca_chain", "chain"}}}},
       false,
       "",
       R"(Received a not valid answer from enroll service: {"certificate":"garbage","full_ca_chain":"chain"})",
       ""},
      {"the new file cannot be written",
       {{"action", "issue_cert"}},
       true,
       "",
       "open " + Etc("agent.pem.new") + ": is a directory, not a regular file",
       ""},
  };
  InstallCertificate(120);
  const std::string former = ReadAll(Etc("agent.pem"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Routes(c.renewal);
    box_->env["TOVAK_TEST_UPDATE_URL"] = backend_.url() + c.update_url_path;
    if (c.block_write) fs::create_directory(Etc("agent.pem.new"));
    size_t sent = backend_.Requests().size();
    size_t logged = box_->LogLines().size();

    ProcessResult r = box_->Run({});
    EXPECT_EQ(r.status, 0) << r.err;

    auto all = Messages(box_->LogLines());
    std::vector<std::string> messages(all.begin() + static_cast<std::ptrdiff_t>(logged), all.end());
    auto has = [&](const std::string& m) { return std::find(messages.begin(), messages.end(), m) != messages.end(); };
    EXPECT_TRUE(has("Error while renewing certificates: " + c.failure));
    if (!c.update_warning.empty()) {
      EXPECT_TRUE(has(c.update_warning));
    }
    Json core = CoreLine();
    EXPECT_EQ(core["exit_code"], 5);
    EXPECT_EQ(core["err_message"], "Renew certificate error: " + c.failure);
    EXPECT_EQ(ReadAll(Etc("agent.pem")), former);
    EXPECT_FALSE(fs::exists(Etc("agent.pem.old")));
    // The configuration fetched after the failed renewal still presented the certificate.
    bool conf_with_certificate = false;
    for (const auto& q : RequestsSince(sent)) {
      if (q["path"] == "/agent/agent/conf/") conf_with_certificate = q["client_cert_verified"].get<bool>();
    }
    EXPECT_TRUE(conf_with_certificate);
    fs::remove_all(Etc("agent.pem.new"));
  }
}

}  // namespace
}  // namespace tovak::testing
