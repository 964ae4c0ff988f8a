// The events error tracking sends: built from log entries and messages.
#include "log/sentry_event.h"

#include <algorithm>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

namespace tovak::log {
namespace {

using base::json::Value;

// ---- Events ---------------------------------------------------------------

const EventSettings kSettings{"BETA", "9.9.9"};

Entry SampleEntry(Severity severity) {
  Entry entry;
  entry.severity = severity;
  entry.message = "disk <full> & more";
  entry.time = os::TimePoint(std::chrono::milliseconds(1715000889123));  // 2024-05-06T13:08:09.123Z
  entry.fields = Value::object({{"agent_module", "tovakagent-core"}, {"agent_state", {{"MachineID", "m-1"}}}});
  return entry;
}

TEST(ErrorTrackingEvent, LogEntryEventCarriesEntryTagsAndFields) {
  TagSet tags{{"environment", "BETA"}, {"os", "linux"}, {"machine_id", "m-1"}};
  auto [event, err] = LogEntryEvent(SampleEntry(Severity::kError), tags, kSettings);
  ASSERT_FALSE(err) << err.text();
  EXPECT_TRUE(std::regex_match(event["event_id"].get<std::string>(), std::regex("[0-9a-f]{32}"))) << event.dump();
  ASSERT_TRUE(event["timestamp"].is_number_float()) << event.dump();
  EXPECT_NE(base::json::Encode(event).find(R"("timestamp":1715000889.123,)"), std::string::npos) << event.dump();
  EXPECT_EQ(event["level"], "error");
  EXPECT_EQ(event["platform"], "native");
  EXPECT_EQ(event["message"]["formatted"], "disk <full> & more");
  EXPECT_EQ(event["environment"], "BETA");
  EXPECT_EQ(event["release"], "9.9.9");
  EXPECT_EQ(event["tags"].dump(), R"({"environment":"BETA","os":"linux","machine_id":"m-1"})");
  EXPECT_EQ(event["extra"], SampleEntry(Severity::kError).fields);
}

TEST(ErrorTrackingEvent, SeveritiesMapToProtocolLevels) {
  const std::pair<Severity, const char*> cases[] = {
      {Severity::kPanic, "fatal"}, {Severity::kFatal, "fatal"}, {Severity::kError, "error"}};
  for (const auto& [severity, level] : cases) {
    auto [event, err] = LogEntryEvent(SampleEntry(severity), {}, kSettings);
    ASSERT_FALSE(err);
    EXPECT_EQ(event["level"], level) << SeverityName(severity);
  }
}

TEST(ErrorTrackingEvent, MessageEventIsInfoWithTheSendersStack) {
  auto [first, err] = MessageEvent("hello", kSettings, CurrentStackTrace(0));
  auto [second, second_err] = MessageEvent("hello", kSettings, CurrentStackTrace(0));
  ASSERT_FALSE(err);
  ASSERT_FALSE(second_err);
  EXPECT_NE(first["event_id"], second["event_id"]);
  EXPECT_EQ(first["level"], "info");
  EXPECT_EQ(first["message"]["formatted"], "hello");
  EXPECT_FALSE(first.contains("tags"));
  const Value& frames = first["threads"]["values"][0]["stacktrace"]["frames"];
  ASSERT_GE(frames.size(), 2u) << first.dump();
  for (const Value& frame : frames) {
    EXPECT_TRUE(std::regex_match(frame["instruction_addr"].get<std::string>(), std::regex("0x[0-9a-f]+")));
  }
}

[[gnu::noinline]] Value TraceFromKnownFunction() {
  Value trace = CurrentStackTrace(0);
  asm volatile("" ::: "memory");  // keeps the call from becoming a tail call
  return trace;
}

TEST(ErrorTrackingEvent, StackFramesNameTheirFunctions) {
  Value trace = TraceFromKnownFunction();
  const Value& frames = trace["frames"];
  ASSERT_GE(frames.size(), 2u) << trace.dump();
  // Outermost first: the caller's frame comes right before the known function's.
  const Value& known = frames[frames.size() - 1];
  const Value& caller = frames[frames.size() - 2];
  EXPECT_NE(known.value("function", "").find("TraceFromKnownFunction()"), std::string::npos) << trace.dump();
  EXPECT_NE(caller.value("function", "").find("StackFramesNameTheirFunctions"), std::string::npos) << trace.dump();
  EXPECT_TRUE(std::regex_match(known.value("symbol_addr", ""), std::regex("0x[0-9a-f]+"))) << trace.dump();
  EXPECT_FALSE(known.value("package", "").empty()) << trace.dump();
}

TEST(ErrorTrackingEvent, EnvelopeFramesOneEventWithItsByteLength) {
  Entry entry = SampleEntry(Severity::kError);
  entry.message = "caf\xc3\xa9\nline two";  // multi-byte and a line feed in the payload
  auto [event, err] = LogEntryEvent(entry, {}, kSettings);
  ASSERT_FALSE(err);
  std::string envelope = EventEnvelope(event);
  std::istringstream in(envelope);
  std::string header_line, item_line;
  std::getline(in, header_line);
  std::getline(in, item_line);
  Value header = Value::parse(header_line);
  Value item = Value::parse(item_line);
  EXPECT_EQ(header["event_id"], event["event_id"]);
  EXPECT_TRUE(std::regex_match(header["sent_at"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")))
      << header_line;
  EXPECT_EQ(item["type"], "event");
  size_t payload_at = header_line.size() + 1 + item_line.size() + 1;
  std::string payload = envelope.substr(payload_at, item["length"].get<size_t>());
  EXPECT_EQ(Value::parse(payload), Value::parse(base::json::Encode(event)));
  EXPECT_EQ(envelope.substr(payload_at + payload.size()), "\n");
}

}  // namespace
}  // namespace tovak::log
