#include "log/agent_log.h"

#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "os/host.h"
#include "support/temp_dir.h"

namespace tovak::log {
namespace {

std::string AgentLogText() {
  return testing::ReadAll(os::HostPath("") + "/opt/tovakagent/log/unit_tests.log");
}

// The line of an info entry as written by hand: identity, then module and
// state exactly as given.
std::string ExpectedLine(const std::string& module_json, const std::string& state_json, const std::string& msg) {
  return R"({"agent_module":)" + module_json + R"(,"agent_state":)" + state_json +
         R"(,"agent_version":"1.15.5-beta.1","execution_start":")" + os::FormatRFC3339UTC(ExecutionStart()) +
         R"(","execution_uuid":")" + ExecutionUUID() + R"(","level":"info","msg":")" + msg + R"(","time":")";
}

// Entries in a row whose module or state changes, or not, from one to the
// next: each line carries its own, never the previous entry's.
TEST(AgentLogLines, EachEntryCarriesItsOwnModuleAndState) {
  const records::AgentState web{"m-1", true, "web01", "beta"};
  const std::string web_json = R"({"MachineID":"m-1","Enabled":true,"Name":"web01","UpdateChannel":"beta"})";
  struct Case {
    std::string module;
    records::AgentState state;
    std::string module_json;
    std::string state_json;
  };
  const std::vector<Case> cases = {
      {"tovakagent-core", web, R"("tovakagent-core")", web_json},
      {"tovakagent-core", web, R"("tovakagent-core")", web_json},
      {"hello-world", web, R"("hello-world")", web_json},
      {"hello-world", {"m-1", false, "web01", "beta"}, R"("hello-world")",
       R"({"MachineID":"m-1","Enabled":false,"Name":"web01","UpdateChannel":"beta"})"},
      {"hello-world", {"m-1", false, "web<2>&", "beta"}, R"("hello-world")",
       R"({"MachineID":"m-1","Enabled":false,"Name":"web\u003c2\u003e\u0026","UpdateChannel":"beta"})"},
      {"mod\"q", {}, R"("mod\"q")", R"({"MachineID":"","Enabled":false,"Name":"","UpdateChannel":""})"},
      {"tovakagent-core", web, R"("tovakagent-core")", web_json},
  };
  const size_t before = AgentLogText().size();
  {
    StateScope scope(web);
    for (size_t i = 0; i < cases.size(); ++i) {
      scope.Update(cases[i].state);
      Log(Level::kInfo, "entry " + std::to_string(i), cases[i].module);
    }
  }

  std::istringstream written(AgentLogText().substr(before));
  std::string line;
  for (size_t i = 0; i < cases.size(); ++i) {
    ASSERT_TRUE(std::getline(written, line)) << "entry " << i << " is missing";
    const std::string expected = ExpectedLine(cases[i].module_json, cases[i].state_json, "entry " + std::to_string(i));
    EXPECT_TRUE(line.starts_with(expected)) << "entry " << i << ":\n" << line << "\nwanted it to start with\n" << expected;
    EXPECT_TRUE(line.ends_with(R"(Z"})")) << line;
  }
  EXPECT_FALSE(std::getline(written, line));
}

class FieldsHook : public Hook {
 public:
  // Severities are ordered with the gravest first, so this comparison takes in panic, fatal and
  // error.
  bool Handles(Severity s) const override { return s <= Severity::kError; }
  base::Error Fire(const Entry& e) override {
    // Stores a copy of the fields, since the entry is only lent for the duration of the call.
    seen.push_back(e.fields);
    return base::Error();
  }
  std::vector<base::json::Value> seen;
};

// A hook gets the entry's fields in full, and only for its severities.
TEST(AgentLogLines, HooksGetTheFieldsOfTheirEntries) {
  auto hook = std::make_shared<FieldsHook>();
  AgentLogger().AddHook(hook);
  const records::AgentState state{"m-7", true, "db01", "stable"};
  StateScope scope(state);
  Log(Level::kInfo, "not for the hook", "pmd");
  Log(Level::kError, "for the hook", "pmd");
  Log(Level::kError, "for the hook too", "winrm");
  ASSERT_EQ(hook->seen.size(), 2u);
  EXPECT_EQ(hook->seen[0]["agent_module"], "pmd");
  EXPECT_EQ(hook->seen[1]["agent_module"], "winrm");
  for (const auto& fields : hook->seen) {
    EXPECT_EQ(fields["agent_state"], records::ToJSON(state));
    EXPECT_EQ(fields["execution_uuid"], ExecutionUUID());
    EXPECT_EQ(fields["execution_start"], os::FormatRFC3339UTC(ExecutionStart()));
    EXPECT_EQ(fields.size(), 5u);
  }
}

// Scopes nest: the innermost one is in force, and leaving it brings back the
// state of the one around it, down to the empty state outside any. Entries
// from another thread carry the same state (module tasks log from theirs).
TEST(AgentLogLines, TheInnermostStateScopeIsInForce) {
  auto hook = std::make_shared<FieldsHook>();
  AgentLogger().AddHook(hook);
  const records::AgentState outer_state{"m-1", true, "web01", "beta"};
  const records::AgentState inner_state{"m-2", false, "web02", "stable"};
  const records::AgentState changed{"m-1", false, "web01", "beta"};
  std::vector<records::AgentState> wanted;
  auto log = [&](const records::AgentState& state) {
    Log(Level::kError, "entry", "tovakagent-core");
    wanted.push_back(state);
  };
  log(records::AgentState{});
  {
    StateScope outer(outer_state);
    log(outer_state);
    {
      StateScope inner(inner_state);
      log(inner_state);
      std::thread([&] { log(inner_state); }).join();
    }
    EXPECT_EQ(LoggedState(), outer_state);
    log(outer_state);
    outer.Update(changed);
    log(changed);
  }
  log(records::AgentState{});
  EXPECT_EQ(LoggedState(), records::AgentState{});

  ASSERT_EQ(hook->seen.size(), wanted.size());
  for (size_t i = 0; i < wanted.size(); ++i) {
    EXPECT_EQ(hook->seen[i]["agent_state"], records::ToJSON(wanted[i])) << "entry " << i;
  }
}

}  // namespace
}  // namespace tovak::log
