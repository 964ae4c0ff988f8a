#include "log/logger.h"

#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/abort.h"
#include "log/agent_log.h"
#include "os/host.h"
#include "support/temp_dir.h"
#include "support/time_zone.h"

namespace tovak::log {
namespace {

using testing::ReadAll;
using testing::TempDir;

// The line feed at the end of the file does not produce an extra empty line, so the size equals
// the number of entries written.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

std::unique_ptr<Logger> FileLogger(const TempDir& dir, Severity level = Severity::kInfo) {
  RotationSettings s;
  s.path = dir.Join("test.log");
  s.max_bytes = 1 << 20;
  return std::make_unique<Logger>(level, [](os::TimePoint) { return "T"; }, std::make_unique<RotatingFile>(s), false);
}

TEST(Logger, LineHasSortedKeysAndEscapes) {
  TempDir dir;
  auto logger = FileLogger(dir);
  base::json::Value fields = base::json::Value::object();
  // Keys are added out of order on purpose. The top level comes out sorted, with level, msg and
  // time among the fields, while the nested object keeps b before a as inserted.
  fields["zeta"] = 1;
  fields["agent"] = base::json::Value::object({{"b", 1}, {"a", 2}});
  logger->Write(Severity::kWarning, "a <b> & c", fields);
  EXPECT_EQ(ReadAll(dir.Join("test.log")),
            R"({"agent":{"b":1,"a":2},"level":"warning","msg":"a \u003cb\u003e \u0026 c","time":"T","zeta":1})"
            "\n");
}

TEST(Logger, DropsEntriesBelowItsLevel) {
  TempDir dir;
  auto logger = FileLogger(dir);
  logger->Write(Severity::kDebug, "no");
  logger->Write(Severity::kTrace, "no");
  logger->Write(Severity::kPanic, "yes");
  EXPECT_EQ(Lines(ReadAll(dir.Join("test.log"))).size(), 1u);
}

TEST(Logger, JournalPriorityOfEachSeverity) {
  const std::pair<Severity, os::Priority> table[] = {
      {Severity::kPanic, os::Priority::kCritical}, {Severity::kFatal, os::Priority::kCritical},
      {Severity::kError, os::Priority::kError},    {Severity::kWarning, os::Priority::kWarning},
      {Severity::kInfo, os::Priority::kInfo},      {Severity::kDebug, os::Priority::kDebug},
      {Severity::kTrace, os::Priority::kDebug},
  };
  for (const auto& [severity, priority] : table) {
    EXPECT_EQ(JournalPriority(severity), priority) << SeverityName(severity);
  }
}

class RecordingHook : public Hook {
 public:
  bool Handles(Severity s) const override { return s <= Severity::kError; }
  base::Error Fire(const Entry& e) override {
    // Keeps only the text, which is enough to tell which entries arrived.
    seen.push_back(e.message);
    return base::Error();
  }
  std::vector<std::string> seen;
};

TEST(Logger, HooksSeeOnlyTheirSeverities) {
  TempDir dir;
  auto logger = FileLogger(dir);
  auto hook = std::make_shared<RecordingHook>();
  logger->AddHook(hook);
  logger->Write(Severity::kInfo, "info");
  logger->Write(Severity::kError, "error");
  EXPECT_EQ(hook->seen, std::vector<std::string>{"error"});
}

TEST(Logger, ConcurrentWritersNeverInterleave) {
  TempDir dir;
  auto logger = FileLogger(dir);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the thread runs; the logger is
    // captured by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) logger->Write(Severity::kInfo, std::string(500, static_cast<char>('a' + t)));
    });
  }
  for (auto& th : threads) th.join();
  auto lines = Lines(ReadAll(dir.Join("test.log")));
  ASSERT_EQ(lines.size(), 800u);
  for (const auto& line : lines) {
    auto parsed = nlohmann::json::parse(line);
    std::string msg = parsed["msg"];
    // Each thread writes a single repeated letter, so a message that mixes two writers differs
    // from 500 copies of its first letter.
    EXPECT_EQ(msg, std::string(500, msg[0]));
  }
}

// The agent log itself, as set up for the whole unit-test process.
std::vector<nlohmann::ordered_json> AgentLogLinesAfter(size_t skip) {
  auto lines = Lines(ReadAll(os::HostPath("") + "/opt/tovakagent/log/unit_tests.log"));
  std::vector<nlohmann::ordered_json> out;
  for (size_t i = skip; i < lines.size(); ++i) out.push_back(nlohmann::ordered_json::parse(lines[i]));
  return out;
}

TEST(AgentLog, LevelsTable) {
  size_t before = AgentLogLinesAfter(0).size();
  StateScope scope(records::AgentState{"m-1", true, "web", "beta"});
  Log(log::Level::kError, "e", "mod");
  Log(log::Level::kWarning, "w", "mod");
  Log(log::Level::kInfo, "i", "mod");
  auto lines = AgentLogLinesAfter(before);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["level"], "error");
  EXPECT_EQ(lines[1]["level"], "warning");
  EXPECT_EQ(lines[2]["level"], "info");
}

TEST(AgentLog, LogAndAbortWritesAnErrorThenAborts) {
  size_t before = AgentLogLinesAfter(0).size();
  try {
    LogAndAbort("boom", "tovakagent-core");
    FAIL() << "LogAndAbort must not return";
  } catch (const base::SafetyAbort& abort) {
    EXPECT_EQ(abort.text(), "Safety panic RizozU:boom");
  }
  auto lines = AgentLogLinesAfter(before);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["level"], "error");
  EXPECT_EQ(lines[0]["msg"], "boom");
}

TEST(AgentLog, EntryShape) {
  // The entry's time is UTC whatever the local zone.
  testing::ExpectInTimeZone("America/New_York", [] {
    size_t before = AgentLogLinesAfter(0).size();
    StateScope scope(records::AgentState{"m-42", true, "web01", "beta"});
    Log(log::Level::kInfo, "x<y", "hello-world");
    std::string line = Lines(ReadAll(os::HostPath("") +
                                     "/opt/tovakagent/log/unit_tests.log"))[before];
    std::string prefix =
        R"({"agent_module":"hello-world","agent_state":{"MachineID":"m-42","Enabled":true,"Name":"web01","UpdateChannel":"beta"},"agent_version":"1.15.5-beta.1","execution_start":")";
    ASSERT_TRUE(line.starts_with(prefix)) << line;
    auto parsed = nlohmann::ordered_json::parse(line);
    std::vector<std::string> keys;
    for (const auto& [k, v] : parsed.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"agent_module", "agent_state", "agent_version", "execution_start",
                                               "execution_uuid", "level", "msg", "time"}));
    EXPECT_EQ(parsed["execution_start"], os::FormatRFC3339UTC(ExecutionStart()));
    EXPECT_TRUE(parsed["time"].get<std::string>().ends_with("Z"));
    EXPECT_EQ(parsed["execution_uuid"], ExecutionUUID());
    EXPECT_NE(line.find(R"("msg":"x\u003cy")"), std::string::npos);
  });
}

}  // namespace
}  // namespace tovak::log
