#include "tracking/event_sender.h"

#include <algorithm>
#include <filesystem>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "backend/endpoints.h"
#include "environments.h"
#include "log/agent_log.h"
#include "os/host.h"
#include "support/fresh_root.h"
#include "support/temp_dir.h"
#include "unit/backend/client_test_support.h"

namespace tovak::tracking {
namespace {

using log::ClientName;
using log::CurrentStackTrace;
using log::ExecutionUUID;
using log::Logger;
using log::RotationSettings;
using log::RotatingFile;

using backend::TrustedBackend;
using base::json::Value;
using testing::TempDir;
using namespace std::chrono_literals;

constexpr char kKey[] = "0123456789abcdef0123456789abcdef";

// ---- DSN ------------------------------------------------------------------

TEST(ErrorTrackingDsn, ParsesTheStandardForms) {
  struct Case {
    std::string dsn, key, secret, host, envelope_url;
  };
  const Case cases[] = {
      {"https://0123456789abcdef0123456789abcdef@errors.example.com/1", kKey, "", "errors.example.com",
       "https://errors.example.com/api/1/envelope/"},
      {"HTTP://pub:sec@127.0.0.1:8443/sentry/42", "pub", "sec", "127.0.0.1:8443",
       "http://127.0.0.1:8443/sentry/api/42/envelope/"},
      {"https://k@[::1]:9000/7", "k", "", "[::1]:9000", "https://[::1]:9000/api/7/envelope/"},
  };
  for (const Case& c : cases) {
    auto [dsn, err] = ParseDsn(c.dsn);
    ASSERT_FALSE(err) << c.dsn << ": " << err.text();
    EXPECT_EQ(dsn.public_key, c.key) << c.dsn;
    EXPECT_EQ(dsn.secret_key, c.secret) << c.dsn;
    EXPECT_EQ(dsn.host, c.host) << c.dsn;
    EXPECT_EQ(dsn.EnvelopeURL(), c.envelope_url) << c.dsn;
  }
}

TEST(ErrorTrackingDsn, RejectsWhatIsNotADsn) {
  struct Case {
    std::string dsn, complaint;
  };
  const Case cases[] = {
      {"", "not a URL"},
      {"errors.example.com/1", "not a URL"},
      {"ftp://k@h/1", "neither https nor http"},
      {"https://h/1", "no public key"},
      {"https://@h/1", "no public key"},
      {"https://:secret@h/1", "no public key"},
      {"https://k@/1", "No host part"},
      {"https://k@h", "no project id"},
      {"https://k@h/", "no project id"},
      {"https://k@h/abc", "\"abc\" is not a number"},
      {"https://k@h/1x", "\"1x\" is not a number"},
      {"https://k@h:/1", "port is empty"},
      {"https://k@h:https/1", "Port number was not a decimal number"},
      {"https://k@h:70000/1", "Port number was not a decimal number"},
      {"https://k@[::1/1", "Bad IPv6 address"},
      {"https://k@h/1?x=1", "query or fragment"},
  };
  for (const Case& c : cases) {
    auto [dsn, err] = ParseDsn(c.dsn);
    ASSERT_TRUE(err) << c.dsn;
    EXPECT_NE(err.text().find(c.complaint), std::string::npos) << c.dsn << ": " << err.text();
  }
  // A DSN quoted in its complaint shows its keys as "***".
  for (const char* dsn : {"key:secret@errors.example.com/1", "https://key:secret@h:70000/1"}) {
    auto [parsed, err] = ParseDsn(dsn);
    ASSERT_TRUE(err) << dsn;
    EXPECT_EQ(err.text().find("secret"), std::string::npos) << err.text();
    EXPECT_EQ(err.text().find("key"), std::string::npos) << err.text();
    EXPECT_NE(err.text().find("***@"), std::string::npos) << err.text();
  }
}

TEST(ErrorTrackingDsn, AuthHeaderNamesTheKeyAndOnlyAGivenSecret) {
  auto [plain, plain_err] = ParseDsn("https://pub@h/1");
  auto [secret, secret_err] = ParseDsn("https://pub:sec@h/1");
  ASSERT_FALSE(plain_err);
  ASSERT_FALSE(secret_err);
  EXPECT_EQ(plain.AuthHeader("c/1"), "Sentry sentry_version=7, sentry_client=c/1, sentry_key=pub");
  EXPECT_EQ(secret.AuthHeader("c/1"), "Sentry sentry_version=7, sentry_client=c/1, sentry_key=pub, sentry_secret=sec");
}

// ---- Events sent ----------------------------------------------------------

const log::EventSettings kSettings{"BETA", "9.9.9"};

log::Entry SampleEntry(log::Severity severity) {
  log::Entry entry;
  entry.severity = severity;
  entry.message = "disk <full> & more";
  entry.time = os::TimePoint(std::chrono::milliseconds(1715000889123));  // 2024-05-06T13:08:09.123Z
  entry.fields = Value::object({{"agent_module", "tovakagent-core"}, {"agent_state", {{"MachineID", "m-1"}}}});
  return entry;
}

// ---- Against the sink -----------------------------------------------------

// A fake backend as the sink, trusted, with limits at their real size.
class ErrorTrackingSink : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef TOVAK_TEST_HOOKS
    old_scale_ = os::TimeScale();
    os::SetTimeScaleForTesting(1.0);
#else
    GTEST_SKIP() << "needs a build with TOVAK_TEST_HOOKS";
#endif
    std::string port = std::to_string(sink_.server.port());
    auto [dsn, err] = ParseDsn("https://" + std::string(kKey) + "@127.0.0.1:" + port + "/1");
    ASSERT_FALSE(err) << err.text();
    dsn_ = dsn;
  }
  void TearDown() override {
#ifdef TOVAK_TEST_HOOKS
    os::SetTimeScaleForTesting(old_scale_);
#endif
  }

  // The events received, from the envelopes posted to the project's endpoint.
  std::vector<Value> Events() const {
    std::vector<Value> events;
    for (const auto& request : sink_.server.Requests()) {
      EXPECT_EQ(request["method"], "POST");
      EXPECT_EQ(request["path"], "/api/1/envelope/");
      std::istringstream in(request["body"].get<std::string>());
      std::string line;
      std::getline(in, line);
      std::getline(in, line);
      std::getline(in, line);
      events.push_back(Value::parse(line));
    }
    return events;
  }

  void SetSinkRoutes(const nlohmann::json& routes) const { sink_.server.SetRoutes(routes); }
  size_t RequestCount() const { return sink_.server.Requests().size(); }

  TrustedBackend sink_;
  Dsn dsn_;
  double old_scale_ = 1.0;
};

TEST_F(ErrorTrackingSink, HookDeliversWithTheDsnKey) {
  ErrorTrackingHook hook(dsn_, kSettings, {{"os", "linux"}});
  ASSERT_FALSE(hook.Fire(SampleEntry(Severity::kError)));
  auto requests = sink_.server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& headers = requests[0]["headers"];
  EXPECT_EQ(headers["X-Sentry-Auth"],
            "Sentry sentry_version=7, sentry_client=" + ClientName() + ", sentry_key=" + std::string(kKey));
  EXPECT_EQ(headers["Content-Type"], "application/x-sentry-envelope");
  auto events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["message"]["formatted"], "disk <full> & more");
  EXPECT_EQ(events[0]["tags"], Value::parse(R"({"os":"linux"})"));
  EXPECT_EQ(events[0]["extra"]["agent_state"]["MachineID"], "m-1");
}

TEST_F(ErrorTrackingSink, LoggerSendsOnlyErrorAndWorse) {
  TempDir dir;
  RotationSettings rotation;
  rotation.path = dir.Join("agent.log");
  rotation.max_bytes = 1 << 20;
  Logger logger(Severity::kInfo, os::FormatRFC3339UTC, std::make_unique<RotatingFile>(rotation), false);
  logger.AddHook(std::make_shared<ErrorTrackingHook>(dsn_, kSettings, TagSet{}));
  logger.Write(Severity::kInfo, "info");
  logger.Write(Severity::kWarning, "warning");
  logger.Write(Severity::kError, "error");
  logger.Write(Severity::kFatal, "fatal");
  logger.Write(Severity::kPanic, "panic");
  std::vector<std::string> sent;
  for (const Value& event : Events()) sent.push_back(event["message"]["formatted"]);
  EXPECT_EQ(sent, (std::vector<std::string>{"error", "fatal", "panic"}));
  // Every entry is still written.
  std::string written = testing::ReadAll(rotation.path);
  EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 5);
}

TEST_F(ErrorTrackingSink, HookReportsARejectedEvent) {
  SetSinkRoutes(R"([{"path_prefix": "/api/", "status": 400, "body": " bad envelope "}])"_json);
  ErrorTrackingHook hook(dsn_, kSettings, {});
  base::Error err = hook.Fire(SampleEntry(Severity::kError));
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.text().ends_with("/api/1/envelope/: answer 400: bad envelope")) << err.text();
}

TEST_F(ErrorTrackingSink, HookGivesUpAtItsScaledLimit) {
#ifdef TOVAK_TEST_HOOKS
  os::SetTimeScaleForTesting(0.05);
#endif
  SetSinkRoutes(R"([{"path_prefix": "/api/", "action": "stall", "stall_seconds": 60}])"_json);
  ErrorTrackingHook hook(dsn_, kSettings, {});
  base::Error err = hook.Fire(SampleEntry(Severity::kError));
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.text().ends_with(": no answer within 200ms")) << err.text();
}

TEST_F(ErrorTrackingSink, TooManyRequestsPausesSending) {
  SetSinkRoutes(R"([{"path_prefix": "/api/", "status": 429, "headers": {"Retry-After": "3600"}}])"_json);
  ErrorTrackingHook hook(dsn_, kSettings, {});
  EXPECT_TRUE(hook.Fire(SampleEntry(Severity::kError)));
  base::Error second = hook.Fire(SampleEntry(Severity::kError));
  ASSERT_TRUE(second);
  EXPECT_NE(second.text().find("(429); event dropped"), std::string::npos) << second.text();
  EXPECT_EQ(RequestCount(), 1u);
}

TEST_F(ErrorTrackingSink, MessagesAreSentInTheBackgroundAndFlushed) {
  MessageClient client(dsn_, kSettings);
  EXPECT_TRUE(client.Flush(0s));  // nothing queued
  client.CaptureMessage("first", CurrentStackTrace(0));
  client.CaptureMessage("second", CurrentStackTrace(0));
  ASSERT_TRUE(client.Flush(60s));
  auto events = Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["message"]["formatted"], "first");
  EXPECT_EQ(events[1]["message"]["formatted"], "second");
  EXPECT_EQ(events[0]["level"], "info");
  EXPECT_EQ(events[0]["environment"], "BETA");
  EXPECT_EQ(events[0]["release"], "9.9.9");
  EXPECT_FALSE(events[0]["threads"]["values"][0]["stacktrace"]["frames"].empty());
}

TEST_F(ErrorTrackingSink, FlushGivesUpAtItsLimit) {
  SetSinkRoutes(R"([{"path_prefix": "/api/", "action": "stall", "stall_seconds": 60}])"_json);
  MessageClient client(dsn_, kSettings);
  client.CaptureMessage("stuck", CurrentStackTrace(0));
  EXPECT_FALSE(client.Flush(50ms));
}

// ---- Start-up tags --------------------------------------------------------

TEST(ErrorTrackingTags, CertificateAndStateAddTheirTagsWhenReadable) {
  testing::FreshRoot root;
  base::json::Value always = Value::object({{"environment", os::Environment()},
                                            {"agent_version", AGENT_SHORT_SHA},
                                            {"execution_uuid", ExecutionUUID()},
                                            {"os", "linux"}});
  auto as_object = [](const TagSet& tags) {
    Value out = Value::object();
    for (const auto& [k, v] : tags) out[k] = v;
    return out;
  };
  EXPECT_EQ(as_object(StartupTags()), always);

  std::filesystem::create_directories(root.Join("/opt/tovakagent/etc"));
  testing::WriteAll(root.Join("/opt/tovakagent/etc/.machine_state"), R"({"MachineID":"m-7"})");
  testing::FakeBackend pki;
  testing::MachineCertOptions cert;
  cert.cn = "4242";
  pki.MakeMachineCert(backend::AgentPemPath(), root.Join("/opt/tovakagent/etc/agent.key"), cert);
  Value full = always;
  full["corvanta_id"] = "4242";
  full["machine_id"] = "m-7";
  EXPECT_EQ(as_object(StartupTags()).dump(), full.dump());
}

}  // namespace
}  // namespace tovak::tracking
