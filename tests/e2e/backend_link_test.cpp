// Enrolment, configuration and the execution report through the real program
// against the fake backend.
#include <sys/stat.h>
#include <filesystem>

#include <gtest/gtest.h>

#include "e2e/agent_sandbox.h"
#include "support/fake_backend.h"
#include "support/large_answers.h"
#include "support/plain_listener.h"

namespace tovak::testing {
namespace {

using nlohmann::json;

// Joins one fake backend and one sandbox per test. The constructor points the program at the
// backend; a test then writes the machine state, sets routes, runs the program and checks the
// recorded requests, the log and the files.
class BackendLinkTest : public ::testing::Test {
 protected:
  BackendLinkTest() {
    // Replaces the sandbox's unreachable default address.
    box_.env["TOVAK_TEST_BACKEND_URL"] = backend_.url();
    // OpenSSL reads its trusted certificates from this file, so the backend's own CA is accepted
    // without touching the system's store.
    box_.env["SSL_CERT_FILE"] = backend_.ca_file();
  }

  // An enabled machine holding a certificate and key from the test CA.
  void Enable(const std::string& machine_id = "m-1") {
    // The id is pasted into the JSON text unescaped, so it must not contain quotes or backslashes.
    box_.WriteState(R"({"MachineID":")" + machine_id + R"(","Enabled":true,"Name":"web01","UpdateChannel":"beta"})");
    MachineCertOptions options;
    options.with_chain = true;
    backend_.MakeMachineCert(box_.Host("/opt/tovakagent/etc/agent.pem"), box_.Host("/opt/tovakagent/etc/agent.key"),
                             options);
  }

  // Requests of earlier runs in the same test stay in the list, so tests that run the program in a
  // loop compare with a count taken before the run.
  std::vector<json> RequestsTo(const std::string& path) const {
    std::vector<json> out;
    for (const auto& r : backend_.Requests()) {
      if (r["path"] == path) out.push_back(r);
    }
    return out;
  }

  // Reads the whole log file, including lines of earlier runs unless the test removed it in
  // between.
  std::vector<std::string> Log() const { return Messages(box_.LogLines()); }

  // Matches a complete message, not a part of one.
  static bool Has(const std::vector<std::string>& messages, const std::string& m) {
    return std::find(messages.begin(), messages.end(), m) != messages.end();
  }

  FakeBackend backend_;
  AgentSandbox box_;
};

// The doubled braces around Content-Type matter: they make an object with one key, where a single
// pair would make an array of two strings.
json Answer(const std::string& path, int status, const std::string& body, const std::string& type = "application/json") {
  return {{"path", path}, {"status", status}, {"body", body}, {"headers", {{"Content-Type", type}}}};
}

// The channel equals the one Enable() stores, so this answer causes no channel change. The empty
// module list is spelled json::array() because {} would become null.
const json kConf = {{"path", "/agent/agent/conf/"},
                    {"body_json",
                     {{"machine_id", "m-1"},
                      {"corvanta_id", 12345},
                      {"enabled", true},
                      {"agent_channel", "beta"},
                      {"submit_startup_minute", 1440},
                      {"active_modules", json::array()}}}};

// The pattern accepts any machine id as the one path segment before "/log/".
json ReportAnswer(int status, const std::string& body = "") {
  return {{"method", "POST"}, {"path_regex", "/agent/agent/[^/]+/log/"}, {"status", status}, {"body", body}};
}

// No answer to the enabled check makes the pass fail: each case exits with 0 and leaves the
// machine without a certificate. The wanted texts show that a 404 has its own message, that the
// body of a 500 is quoted trimmed ("  busy \n" becomes "busy"), and that valid JSON sent as
// text/html is refused.
TEST_F(BackendLinkTest, EnrolmentAnswersTable) {
  struct Case {
    json enabled_answer;
    std::vector<std::string> want;
  };
  const std::string enabled = "/agent/agent/m-1/enabled/";
  for (const Case& c : std::vector<Case>{
           {Answer(enabled, 200, R"({"enabled":true})"), {"Machine is enabled: true", "Machine is not yet activated"}},
           {Answer(enabled, 404, "gone"), {"Error checking if machine is enabled: received 404"}},
           {Answer(enabled, 500, "  busy \n"),
            {"Error checking if machine is enabled: Received a not valid return code from enabled service: busy"}},
           {Answer(enabled, 200, R"({"enabled":false})", "text/html"),
            {"Error checking if machine is enabled: Received a not valid answer from enabled service: {\"enabled\":false}"}},
           {Answer(enabled, 200, R"({"other":1})"),
            {"Error checking if machine is enabled: Received a not valid answer from enabled service: {\"other\":1}"}},
       }) {
    box_.WriteState(R"({"MachineID":"m-1","UpdateChannel":"beta"})");
    // The certificate is asked for even when the enabled check failed, so this 404 produces
    // "Machine is not yet activated" in all the cases.
    backend_.SetRoutes(json::array({c.enabled_answer, Answer("/agent/agent/m-1/certs/latest/", 404, "not yet")}));
    ProcessResult r = box_.Run({});
    EXPECT_EQ(r.status, 0) << r.err;
    auto log = Log();
    for (const auto& m : c.want) EXPECT_TRUE(Has(log, m)) << m;
    EXPECT_EQ(log.back(), "Cacao");
    EXPECT_FALSE(std::filesystem::exists(box_.Host("/opt/tovakagent/etc/agent.pem")));
    EXPECT_TRUE(Has(log, "Machine is not yet activated"));
    // The log would otherwise carry this case's messages into the next one, where they could
    // satisfy its checks.
    std::filesystem::remove(box_.LogPath());
  }
}

// Activation replaces the content of an existing agent.pem but keeps its permission bits, which is
// why the test puts an old file with mode 0600 in place first.
TEST_F(BackendLinkTest, ActivationWritesCertificateFilesByteForByte) {
  box_.WriteState(R"({"MachineID":"m-1","UpdateChannel":"beta"})");
  WriteAll(box_.Host("/opt/tovakagent/etc/agent.pem"), "old");
  ASSERT_EQ(::chmod(box_.Host("/opt/tovakagent/etc/agent.pem").c_str(), 0600), 0);
  // The key goes where the program looks for it, while the certificate goes to /tmp, to be
  // delivered through the backend's answer.
  backend_.MakeMachineCert(box_.Host("/tmp/issued.pem"), box_.Host("/opt/tovakagent/etc/agent.key"));
  const std::string issued = ReadAll(box_.Host("/tmp/issued.pem"));
  backend_.SetRoutes(json::array({Answer("/agent/agent/m-1/enabled/", 200, R"({"enabled":true})"),
                                  Answer("/agent/agent/m-1/certs/latest/", 200,
                                         json{{"certificate", issued}, {"full_ca_chain", "CHAIN-B"}, {"ca", "x"}}.dump())}));
  ProcessResult r = box_.Run({});
  EXPECT_EQ(r.status, 0);
  // The certificate and the chain are joined by one added line break, with nothing after the
  // chain. agent.ca gets full_ca_chain, not the value "x" of "ca".
  EXPECT_EQ(ReadAll(box_.Host("/opt/tovakagent/etc/agent.pem")), issued + "\nCHAIN-B");
  EXPECT_EQ(ReadAll(box_.Host("/opt/tovakagent/etc/agent.ca")), "CHAIN-B");
  EXPECT_EQ(FileMode(box_.Host("/opt/tovakagent/etc/agent.pem")), 0600u);
  EXPECT_TRUE(Has(Log(), "Machine activated!!!"));
  // Activation writes the state anew with Enabled set; Name was absent before and now appears as
  // an empty string.
  EXPECT_EQ(box_.ReadState(), R"({"MachineID":"m-1","Enabled":true,"Name":"","UpdateChannel":"beta"})");
}

// A refusal, an empty certificate and an answer without a body each leave the state text byte for
// byte as it was, and the program still exits with 0.
TEST_F(BackendLinkTest, RejectedOrEmptyCertificateChangesNothing) {
  for (const json& answer : {Answer("/agent/agent/m-1/certs/latest/", 403, " denied\n"),
                             Answer("/agent/agent/m-1/certs/latest/", 200, R"({"certificate":""})"),
                             Answer("/agent/agent/m-1/certs/latest/", 204, "")}) {
    box_.WriteState(R"({"MachineID":"m-1","UpdateChannel":"beta"})");
    backend_.SetRoutes(json::array({Answer("/agent/agent/m-1/enabled/", 200, R"({"enabled":true})"), answer}));
    EXPECT_EQ(box_.Run({}).status, 0);
    EXPECT_FALSE(std::filesystem::exists(box_.Host("/opt/tovakagent/etc/agent.pem")));
    EXPECT_EQ(box_.ReadState(), R"({"MachineID":"m-1","UpdateChannel":"beta"})");
  }
  // The log is not removed inside the loop, so one read covers the runs together. The messages
  // checked belong to the 403 and to the empty certificate.
  auto log = Log();
  EXPECT_TRUE(Has(log, "Error while checking for agent activation: Received a not valid return code from renew service: denied"));
  EXPECT_TRUE(Has(log, "Error while checking for agent activation: Received a not valid answer from renew service: {\"certificate\":\"\"}"));
}

// Only a certificate for the machine's key activates it.
TEST_F(BackendLinkTest, CertificateNotForTheKeyDoesNotActivate) {
  // Two pairs are made: the machine keeps the first key, and the backend later offers the
  // certificate of the second. That certificate is well formed, so the mismatch with the key is
  // what must stop it.
  backend_.MakeMachineCert(box_.Host("/tmp/unused.pem"), box_.Host("/opt/tovakagent/etc/agent.key"));
  backend_.MakeMachineCert(box_.Host("/tmp/other.pem"), box_.Host("/tmp/other.key"));
  const std::string other = ReadAll(box_.Host("/tmp/other.pem"));
  for (const std::string& body : {json{{"certificate", "garbage"}, {"full_ca_chain", "chain"}}.dump(),
                                  json{{"certificate", other}, {"full_ca_chain", other}}.dump()}) {
    box_.WriteState(R"({"MachineID":"m-1","UpdateChannel":"beta"})");
    backend_.SetRoutes(json::array({Answer("/agent/agent/m-1/enabled/", 200, R"({"enabled":true})"),
                                    Answer("/agent/agent/m-1/certs/latest/", 200, body)}));
    EXPECT_EQ(box_.Run({}).status, 0);
    EXPECT_FALSE(std::filesystem::exists(box_.Host("/opt/tovakagent/etc/agent.pem")));
    EXPECT_FALSE(std::filesystem::exists(box_.Host("/opt/tovakagent/etc/agent.ca")));
    EXPECT_EQ(box_.ReadState(), R"({"MachineID":"m-1","UpdateChannel":"beta"})");
    // The message quotes at most the first 200 characters of the body. The "garbage" body is
    // shorter and appears whole; the one with two certificates is cut.
    EXPECT_TRUE(Has(Log(), "Error while checking for agent activation: Received a not valid answer from renew service: " +
                               body.substr(0, 200)));
  }
}

// A slash in the id must not split the path: "a/b c" is sent as "a%2Fb%20c". No routes are set,
// since the test looks at the requests and not at the answers.
TEST_F(BackendLinkTest, MachineIdIsOnePathSegment) {
  box_.WriteState(R"({"MachineID":"a/b c","UpdateChannel":"beta"})");
  backend_.SetRoutes(json::array());
  box_.Run({});
  EXPECT_EQ(RequestsTo("/agent/agent/a%2Fb%20c/enabled/").size(), 1u);
  EXPECT_EQ(RequestsTo("/agent/agent/a%2Fb%20c/certs/latest/").size(), 1u);
}

// A dropped connection is tried again up to three attempts, while a 500 counts as an answer and is
// not repeated.
TEST_F(BackendLinkTest, NoAnswerIsTriedThreeTimesAStatusOnce) {
  box_.WriteState(R"({"MachineID":"m-1","UpdateChannel":"beta"})");
  backend_.SetRoutes(json::array({{{"path", "/agent/agent/m-1/enabled/"}, {"action", "drop"}},
                                  Answer("/agent/agent/m-1/certs/latest/", 500, "oops")}));
  ProcessResult r = box_.Run({});
  EXPECT_EQ(r.status, 0);
  auto attempts = RequestsTo("/agent/agent/m-1/enabled/");
  ASSERT_EQ(attempts.size(), 3u);
  // Waits of at least 15 s, scaled by the sandbox's time scale.
  double min_wait = 15 * std::stod(box_.env["TOVAK_TEST_TIME_SCALE"]);
  // With the scale 0.05 the wait is at least 15 * 0.05 = 0.75 seconds. Checking just the lower
  // bound keeps a slow machine from failing the test.
  EXPECT_GE(attempts[1]["time"].get<double>() - attempts[0]["time"].get<double>(), min_wait);
  EXPECT_GE(attempts[2]["time"].get<double>() - attempts[1]["time"].get<double>(), min_wait);
  EXPECT_EQ(RequestsTo("/agent/agent/m-1/certs/latest/").size(), 1u);
}

TEST_F(BackendLinkTest, EnabledPassSendsReportOverMutualTls) {
  Enable();
  // 300 is the highest status shown to be accepted for a report; the next test has 301 refused.
  backend_.SetRoutes(json::array({kConf, ReportAnswer(300)}));
  ProcessResult r = box_.Run({});
  EXPECT_EQ(r.status, 0) << r.err;

  auto conf = RequestsTo("/agent/agent/conf/");
  ASSERT_EQ(conf.size(), 1u);
  EXPECT_EQ(conf[0]["headers"]["TovakAgent-MachineID"], "m-1");
  EXPECT_TRUE(conf[0]["client_cert_verified"].get<bool>());

  auto reports = RequestsTo("/agent/agent/m-1/log/");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(reports[0]["client_cert_verified"].get<bool>());
  json body = json::parse(reports[0]["body"].get<std::string>());
  EXPECT_EQ(body["machine"], "m-1");
  EXPECT_EQ(body["agent_version"], "1.15.5-beta.1");
  // The report and the log lines carry the same execution id, so the two can be matched.
  EXPECT_EQ(body["uuid"], box_.LogLines().back()["execution_uuid"]);
  ASSERT_GE(body["submodules"].size(), 1u);
  EXPECT_EQ(body["submodules"][0]["submodule"], "tovakagent-core");

  auto log = Log();
  EXPECT_TRUE(Has(log, "Machine is enabled: true"));
  // The values of kConf in order: machine id, corvanta_id, enabled, channel, startup minute and
  // the empty module list.
  EXPECT_TRUE(Has(log, "Agent configuration: {m-1 12345 true beta 1440 []}"));
}

// A report that is not accepted turns the exit status to 1, yet the pass still runs to its end and
// logs "Cacao" last.
TEST_F(BackendLinkTest, RejectedReportEndsWithStatusOne) {
  Enable();
  // A 199 is an interim answer to HTTP clients: no final answer comes, so it
  // fails as a transport failure rather than as a rejection.
  for (int status : {301, 199}) {
    backend_.SetRoutes(json::array({kConf, ReportAnswer(status, "  denied \n")}));
    ProcessResult r = box_.Run({});
    EXPECT_EQ(r.status, 1) << status;
    auto log = Log();
    EXPECT_EQ(log.back(), "Cacao");
    const std::string prefix =
        status == 199 ? "Error submitting execution logs" : "Error submitting execution logsReceived a not valid return code from submit execution log service: denied - "
        "body: libs.ExecutionResult{UUID:";
    // Compared by prefix because the full text goes on with the execution's own UUID, which the
    // test cannot know beforehand. The count of one also rules out a repeated message.
    EXPECT_EQ(std::count_if(log.begin(), log.end(), [&](const std::string& m) { return m.starts_with(prefix); }), 1)
        << status;
    std::filesystem::remove(box_.LogPath());
  }
}

// Without a usable configuration the pass stops early: the report holds a single submodule with
// exit code 6, the program exits with 1 and "Cacao" is not the last message.
TEST_F(BackendLinkTest, ConfigurationFailuresSendCoreOnlyReportAndAbort) {
  Enable();
  struct Case {
    json conf_answer;
    int code;
    std::string prefix;
  };
  // A 201 is refused although its body would decode. The other two cases fail in decoding, one on
  // broken JSON and one on a corvanta_id given as a string; their prefixes stop before the
  // decoder's own wording.
  for (const Case& c : std::vector<Case>{
           {Answer("/agent/agent/conf/", 201, R"({"enabled":true})"), 6,
            "Panic while getting agent conf: Received a not valid return code from enabled service: {\"enabled\":true}"},
           {Answer("/agent/agent/conf/", 200, "{not json"), 6, "Panic while getting agent conf: "},
           {Answer("/agent/agent/conf/", 200, R"({"corvanta_id":"12"})"), 6, "Panic while getting agent conf: "},
       }) {
    backend_.SetRoutes(json::array({c.conf_answer, ReportAnswer(200)}));
    // Requests pile up over the loop, so each round expects one report more than this count.
    size_t before = RequestsTo("/agent/agent/m-1/log/").size();
    ProcessResult r = box_.Run({});
    EXPECT_EQ(r.status, 1);
    auto reports = RequestsTo("/agent/agent/m-1/log/");
    ASSERT_EQ(reports.size(), before + 1);
    json body = json::parse(reports.back()["body"].get<std::string>());
    ASSERT_EQ(body["submodules"].size(), 1u);
    EXPECT_EQ(body["submodules"][0]["exit_code"], c.code);
    EXPECT_TRUE(body["submodules"][0]["err_message"].get<std::string>().starts_with(c.prefix))
        << body["submodules"][0]["err_message"];
    EXPECT_NE(Log().back(), "Cacao");
  }
}

// Redirects to plain HTTP and bodies over 32 MiB end the configuration fetch at once, and the
// reason reaches the report word for word.
TEST_F(BackendLinkTest, ConfigurationFetchRefusesPlainRedirectsAndOversizedAnswers) {
  Enable();
  PlainListener plain;
  // (32 << 20) + 1 is 33554433, one byte above the limit of 33554432 named in the message.
  WritePaddedJSON(backend_.dir() + "/padded.json", kConf["body_json"].dump(), (32u << 20) + 1);
  // 1 GiB of zeros shrinks to roughly a megabyte under gzip, so the limit is met only if it counts
  // decompressed bytes, not those on the wire.
  WriteGzipOfZeros(backend_.dir() + "/bomb.gz", size_t{1} << 30);
  const std::string where = "Panic while getting agent conf: GET \"" + backend_.url() + "/agent/agent/conf/\": ";
  const std::string too_large = where + "the answer body is larger than the limit of 33554432 bytes (32 MiB); not read further";
  const json json_type = {{"Content-Type", "application/json"}};
  struct Case {
    json conf_answer;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {{{"status", 302}, {"headers", {{"Location", plain.url() + "/agent/agent/conf/"}}}},
            where + "redirect to \"" + plain.url() + "/agent/agent/conf/\" refused: only https addresses are followed"},
           {{{"status", 307}, {"headers", {{"Location", plain.url() + "/agent/agent/conf/"}}}},
            where + "redirect to \"" + plain.url() + "/agent/agent/conf/\" refused: only https addresses are followed"},
           {{{"body_file", "padded.json"}, {"headers", json_type}}, too_large},
           {{{"body_file", "bomb.gz"}, {"headers", {{"Content-Type", "application/json"}, {"Content-Encoding", "gzip"}}}},
            too_large},
       }) {
    // The table entries are const and leave out the path they share, so it is added to a copy.
    json conf = c.conf_answer;
    conf["path"] = "/agent/agent/conf/";
    backend_.SetRoutes(json::array({conf, ReportAnswer(200)}));
    size_t conf_before = RequestsTo("/agent/agent/conf/").size();
    size_t reports_before = RequestsTo("/agent/agent/m-1/log/").size();
    ProcessResult r = RunWithin1GiB({box_.ProgramPath()}, box_.env);
    EXPECT_EQ(r.status, 1) << r.err;
    // One request per run: these refusals are final and are not tried again.
    EXPECT_EQ(RequestsTo("/agent/agent/conf/").size(), conf_before + 1) << c.message;
    auto reports = RequestsTo("/agent/agent/m-1/log/");
    ASSERT_EQ(reports.size(), reports_before + 1) << c.message;
    json body = json::parse(reports.back()["body"].get<std::string>());
    ASSERT_EQ(body["submodules"].size(), 1u);
    EXPECT_EQ(body["submodules"][0]["exit_code"], 6);
    EXPECT_EQ(body["submodules"][0]["err_message"], c.message);
  }
  // Checked after the loop so that it covers both redirects: the plain address must not even be
  // connected to.
  EXPECT_FALSE(plain.Connected());
}

// Without the key the program cannot identify itself, so it skips the configuration request. The
// report still goes out, without a client certificate, and the exit status is 1.
TEST_F(BackendLinkTest, MissingKeySendsNoConfigurationRequestButStillReports) {
  Enable();
  std::filesystem::remove(box_.Host("/opt/tovakagent/etc/agent.key"));
  backend_.SetRoutes(json::array({kConf, ReportAnswer(200)}));
  ProcessResult r = box_.Run({});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(RequestsTo("/agent/agent/conf/").empty());
  auto reports = RequestsTo("/agent/agent/m-1/log/");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_FALSE(reports[0]["client_cert_verified"].get<bool>());
}

// The first run stores the backend's new channel in the state file; the second gets the same
// channel and must leave the file alone.
TEST_F(BackendLinkTest, ChangedChannelIsStoredUnchangedIsNotWritten) {
  Enable();
  json conf = kConf;
  conf["body_json"]["agent_channel"] = "production";
  backend_.SetRoutes(json::array({conf, ReportAnswer(200)}));
  // The second half builds on this run, so a failure here ends the test.
  ASSERT_EQ(box_.Run({}).status, 0);
  EXPECT_EQ(box_.ReadState(), R"({"MachineID":"m-1","Enabled":true,"Name":"web01","UpdateChannel":"production"})");
  // The same channel again: the file is not rewritten (a rewrite would drop the unknown key).
  box_.WriteState(R"({"MachineID":"m-1","Enabled":true,"Name":"web01","UpdateChannel":"production","x":1})");
  ASSERT_EQ(box_.Run({}).status, 0);
  EXPECT_EQ(box_.ReadState(), R"({"MachineID":"m-1","Enabled":true,"Name":"web01","UpdateChannel":"production","x":1})");
}

// A machine that is not enabled goes from waiting, to activated, to an
// enabled pass with an accepted report, across three runs.
TEST_F(BackendLinkTest, EnrolmentAcrossThreeRuns) {
  box_.WriteState(R"({"MachineID":"m-1","UpdateChannel":"beta"})");
  backend_.MakeMachineCert(box_.Host("/tmp/unused.pem"), box_.Host("/opt/tovakagent/etc/agent.key"));
  std::string key_file = box_.Host("/opt/tovakagent/etc/agent.key");
  // Two routes share the certificate path. The first answers once with 404 and is then used up, so
  // the second run reaches the one that issues a certificate for the machine's key.
  json routes = json::array({Answer("/agent/agent/m-1/enabled/", 200, R"({"enabled":true})"),
                             {{"path", "/agent/agent/m-1/certs/latest/"}, {"times", 1}, {"status", 404}, {"body", "no"}},
                             {{"path", "/agent/agent/m-1/certs/latest/"}, {"action", "issue_cert"}, {"key_file", key_file}},
                             kConf, ReportAnswer(200)});
  backend_.SetRoutes(routes);
  // Run one meets the 404 and stays waiting, run two receives the certificate and is activated,
  // and run three finds the state enabled and does a full pass.
  EXPECT_EQ(box_.Run({}).status, 0);
  EXPECT_TRUE(Has(Log(), "Machine is not yet activated"));
  EXPECT_EQ(box_.Run({}).status, 0);
  EXPECT_TRUE(Has(Log(), "Machine activated!!!"));
  EXPECT_EQ(box_.Run({}).status, 0);
  auto reports = RequestsTo("/agent/agent/m-1/log/");
  // Exactly one report over the three runs: the two enrolment passes send none.
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(reports[0]["client_cert_verified"].get<bool>());
}

}  // namespace
}  // namespace tovak::testing
