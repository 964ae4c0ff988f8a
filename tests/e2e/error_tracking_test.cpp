// Error tracking through the real program, with the fake backend as the sink.
#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "e2e/agent_sandbox.h"
#include "support/fake_backend.h"
#include "tracking/dsn.h"

namespace tovak::testing {
namespace {

using Json = nlohmann::ordered_json;

// A sandbox of a BETA build whose DSN points to the fake backend.
class ErrorTrackingRun : public ::testing::Test {
 protected:
  void SetUp() override {
    box_.env["TOVAK_TEST_ENVIRONMENT"] = "BETA";
    // Key, host and project number in the usual DSN form; project 1 makes the program post to
    // /api/1/envelope/.
    box_.env["TOVAK_TEST_SENTRY_DSN"] = "https://0123456789abcdef0123456789abcdef@127.0.0.1:" +
                                        std::to_string(sink_.port()) + "/1";
    box_.env["SSL_CERT_FILE"] = sink_.ca_file();
    // Real limits: delivery to a local sink must not race a shortened one.
    box_.env["TOVAK_TEST_TIME_SCALE"] = "1";
  }

  // The events posted to the project's envelope endpoint (the sink may also
  // stand in for the backend).
  std::vector<Json> Events() const {
    std::vector<Json> events;
    for (const auto& request : sink_.Requests()) {
      if (!request["path"].get<std::string>().starts_with("/api/")) continue;
      // Requests outside /api/ belong to the backend role and were skipped above; anything under
      // it must be for this one endpoint.
      EXPECT_EQ(request["path"], "/api/1/envelope/");
      std::istringstream in(request["body"].get<std::string>());
      std::string line;
      // An envelope is a header line, an item header line and the payload. After three reads the
      // line holds the third, which is the event itself.
      for (int i = 0; i < 3; ++i) std::getline(in, line);
      events.push_back(Json::parse(line));
    }
    return events;
  }

  FakeBackend sink_;
  AgentSandbox box_;
};

// A log line's own fields: what the event carries as extra data.
Json FieldsOf(Json line) {
  // These three have places of their own in an event. The line is taken by value, so the caller's
  // copy keeps them.
  for (const char* key : {"level", "msg", "time"}) line.erase(key);
  return line;
}

// The sandbox has no state file, so the pass ends at once with status 2 and a single log line,
// which makes the expected event exact.
TEST_F(ErrorTrackingRun, PassErrorReachesTheSinkWithTagsAndFields) {
  ProcessResult r = box_.Run({});
  EXPECT_EQ(r.status, 2) << r.err;
  auto lines = box_.LogLines();
  ASSERT_EQ(lines.size(), 1u);
  ASSERT_TRUE(lines[0]["msg"].get<std::string>().starts_with("Panic loading current machine state: "));

  auto events = Events();
  ASSERT_EQ(events.size(), 1u);
  const Json& event = events[0];
  EXPECT_EQ(event["message"]["formatted"], lines[0]["msg"]);
  EXPECT_EQ(event["level"], "error");
  // The execution_uuid is not known beforehand, so the expected tags take it from the log line;
  // this also proves that log and event name the same run.
  EXPECT_EQ(event["tags"], Json::parse(R"({"environment":"BETA","agent_version":"1.15.5-beta.1","execution_uuid":")" +
                                       lines[0]["execution_uuid"].get<std::string>() + R"(","os":"linux"})"));
  EXPECT_EQ(event["extra"], FieldsOf(lines[0]));
  EXPECT_EQ(event["environment"], "BETA");
  EXPECT_EQ(event["release"], "1.15.5-beta.1");
}

// The two tags come from different files: 4242 is the common name of the certificate, m-7 the
// MachineID of the state.
TEST_F(ErrorTrackingRun, EveryErrorEntryCarriesTheMachineTags) {
  box_.env["TOVAK_TEST_BACKEND_URL"] = sink_.url();  // every backend call answered 404
  box_.env["TOVAK_TEST_UPDATE_URL"] = sink_.url();
  box_.WriteState(R"({"MachineID":"m-7","UpdateChannel":"beta"})");
  MachineCertOptions cert;
  cert.cn = "4242";
  sink_.MakeMachineCert(box_.Host("/opt/tovakagent/etc/agent.pem"), box_.Host("/opt/tovakagent/etc/agent.key"), cert);
  box_.Run({});

  std::vector<Json> error_lines;
  for (const Json& line : box_.LogLines()) {
    if (line["level"] == "error") error_lines.push_back(line);
  }
  auto events = Events();
  // With no error line at all the loop below would check nothing and still pass.
  ASSERT_FALSE(error_lines.empty());
  ASSERT_EQ(events.size(), error_lines.size());
  // Compared by position, so events must arrive in the order their entries were logged.
  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i]["message"]["formatted"], error_lines[i]["msg"]);
    EXPECT_EQ(events[i]["tags"]["corvanta_id"], "4242");
    EXPECT_EQ(events[i]["tags"]["machine_id"], "m-7");
    EXPECT_EQ(events[i]["extra"], FieldsOf(error_lines[i]));
  }
}

// The pass fails as it does in BETA, with the same status 2, but the log opens with the notice
// that tracking is off.
TEST_F(ErrorTrackingRun, LocalSendsNothing) {
  box_.env["TOVAK_TEST_ENVIRONMENT"] = "LOCAL";
  EXPECT_EQ(box_.Run({}).status, 2);
  auto messages = Messages(box_.LogLines());
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0], "Sentry disabled");
  // No backend address is set in this sandbox, so the sink must have seen no request of any kind.
  EXPECT_TRUE(sink_.Requests().empty());
}

TEST_F(ErrorTrackingRun, UnansweredEventCostsTheHookLimitAndTheEntryIsStillWritten) {
  box_.env["TOVAK_TEST_TIME_SCALE"] = "0.01";
  // The sink holds its answer for 60 seconds, far beyond the 40ms the program reports as its limit
  // at this scale.
  sink_.SetRoutes(Json::parse(R"([{"path_prefix": "/api/", "action": "stall", "stall_seconds": 60}])"));
  ProcessResult r = box_.Run({});
  EXPECT_EQ(r.status, 2);
  // The failed delivery is reported on stderr only; the log keeps just the entry that caused the
  // event.
  EXPECT_NE(r.err.find("Failed to fire hook: sending event "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(": no answer within 40ms\n"), std::string::npos) << r.err;
  auto messages = Messages(box_.LogLines());
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_TRUE(messages[0].starts_with("Panic loading current machine state: "));
}

TEST(ErrorTrackingStartUp, UnparseableDsnEndsEveryInvocation) {
  // In turn without a scheme, without a key, and with a project that is not a number.
  for (const std::string dsn : {"errors.example.com/1", "https://errors.example.com/1", "https://k@h/project"}) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{"-version"}, std::vector<std::string>{}}) {
      AgentSandbox box;
      box.env["TOVAK_TEST_ENVIRONMENT"] = "BETA";
      box.env["TOVAK_TEST_SENTRY_DSN"] = dsn;
      ProcessResult r = box.Run(args);
      EXPECT_EQ(r.status, 1) << dsn;
      // Tracking is set up before the options take effect, so even -version ends with status 1 and
      // prints no version.
      EXPECT_EQ(r.out.find("Current TovakAgent"), std::string::npos) << dsn;
      auto lines = box.LogLines();
      ASSERT_EQ(lines.size(), 1u) << dsn;
      std::vector<std::string> keys;
      for (const auto& [key, value] : lines[0].items()) keys.push_back(key);
      // Exactly these keys: at this point an entry carries no fields of a pass, such as
      // execution_uuid.
      EXPECT_EQ(keys, (std::vector<std::string>{"level", "msg", "time"})) << dsn;
      EXPECT_EQ(lines[0]["level"], "fatal") << dsn;
      // The expected reason comes from the parser itself, so its wording is not repeated here.
      EXPECT_EQ(lines[0]["msg"], "sentry.Init: " + tracking::ParseDsn(dsn).error.text()) << dsn;
    }
  }
}

// A 5 MiB error page quoted in a failure: the log entry is written (not
// dropped as too long for the file) and the event stays small, both with the
// cut marked.
TEST_F(ErrorTrackingRun, HugeErrorPageGivesABoundedEventAndAWrittenLogEntry) {
  box_.env["TOVAK_TEST_BACKEND_URL"] = sink_.url();
  box_.env["TOVAK_TEST_UPDATE_URL"] = sink_.url();
  box_.WriteState(R"({"MachineID":"m-1","Enabled":false,"Name":"web01","UpdateChannel":"beta"})");
  const size_t page = 5 * 1024 * 1024;
  // "<html>" and "</html>" take 6 + 7 = 13 characters, so the file is exactly 5242880 bytes, the
  // number the cut mark must name.
  WriteAll(sink_.dir() + "/error_page.html", "<html>" + std::string(page - 13, 'e') + "</html>");
  sink_.SetRoutes(Json::array({{{"path", "/agent/agent/m-1/enabled/"}, {"status", 403}, {"body_file", "error_page.html"}}}));
  ProcessResult r = box_.Run({});
  EXPECT_EQ(r.status, 0) << r.err;

  const std::string prefix = "Error checking if machine is enabled: ";
  const std::string cut = "... [" + std::to_string(page) + " bytes in all]";
  std::string logged;
  for (const auto& line : box_.LogLines()) {
    if (line["msg"].get<std::string>().starts_with(prefix)) logged = line["msg"];
  }
  EXPECT_TRUE(logged.ends_with(cut)) << logged.substr(0, 300);
  // The mark gives the full size, but the entry itself must stay under 8 KiB.
  EXPECT_LT(logged.size(), 8u * 1024);

  bool found = false;
  for (const auto& event : Events()) {
    std::string message = event["message"]["formatted"];
    if (!message.starts_with(prefix)) continue;
    found = true;
    EXPECT_NE(message.find("<html>eee"), std::string::npos);
    EXPECT_LT(event.dump().size(), 32u * 1024);
  }
  // The size checks run only for a matching event, so one must have arrived for them to count.
  EXPECT_TRUE(found);
  EXPECT_EQ(r.err.find("Failed to write to log"), std::string::npos) << r.err.substr(0, 300);
}

}  // namespace
}  // namespace tovak::testing
