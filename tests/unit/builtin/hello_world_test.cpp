// The sample module against the fake module-configuration service.
#include "builtin/hello_world/hello_world_module.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "backend/agent_conf.h"
#include "log/agent_log.h"
#include "modules/sandbox.h"
#include "os/host.h"
#include "unit/modules/module_fixture.h"

namespace tovak::builtin::hello_world {
namespace {

using testing::AgentLogRecord;
using testing::LoggedEntry;

const records::AgentState kState{.MachineID = "m-1", .Enabled = true, .Name = "web01", .UpdateChannel = "beta"};

std::vector<LoggedEntry> ModuleEntries(size_t mark) {
  std::vector<LoggedEntry> out;
  for (auto& e : AgentLogRecord::Get().Since(mark)) {
    if (e.module == "hello-world") out.push_back(e);
  }
  return out;
}

class HelloWorld : public testing::ModuleHostTest {};

struct Row {
  const char* name;
  nlohmann::json route;  // the answer at the module's configuration address
  int64_t want_code;
  std::string want_error_prefix;          // "" for no error
  std::optional<std::string> want_entry;  // the info entry in the agent log
};

TEST_F(HelloWorld, ResultsTable) {
  log::StateScope pass_state(kState);
  testing::FakeBackend backend;
  InstallMachineCert(backend);
  const std::string hi = "Hi from the agent module hello-world: ";
  const std::string cast = "error casting backendConfig raw data: ";
  const std::string panic = "panic! Check logs on machine";
  const std::vector<Row> rows = {
      {"message", {{"body_json", {{"data", {{"message", "x <&>"}}}, {"other", 1}}}}, 0, "", hi + "x <&>"},
      {"capitalised key", {{"body_json", {{"data", {{"Message", "x"}}}}}}, 0, "", hi + "x"},
      {"no data", {{"body_json", nlohmann::json::object()}}, 0, "", hi},
      {"empty data", {{"body_json", {{"data", nlohmann::json::object()}}}}, 0, "", hi},
      {"null message", {{"body_json", {{"data", {{"message", nullptr}}}}}}, 0, "", hi},
      {"created answer", {{"status", 201}, {"body_json", {{"data", {{"message", "y"}}}}}}, 0, "", hi + "y"},
      {"number message", {{"body_json", {{"data", {{"message", 5}}}}}}, 5, cast, std::nullopt},
      {"array data", {{"body_json", {{"data", {1, 2}}}}}, 5, cast, std::nullopt},
      {"answer not an object", {{"body_json", {1, 2}}}, 3, panic, std::nullopt},
      {"answer not JSON", {{"body", "plain"}}, 3, panic, std::nullopt},
      {"rejected", {{"status", 404}, {"body", " nope \n"}}, 4,
       "Received a not valid return code from agent module configuration service: nope", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    nlohmann::json route = row.route;
    route["path"] = "/modules/hello-world/";
    backend.SetRoutes(nlohmann::json::array({route}));
    size_t mark = AgentLogRecord::Get().Mark();

    auto module = std::make_shared<HelloWorldModule>();
    auto [err, code] = modules::RunModuleSandboxed(modules::BindModuleInit(module), module,
                                                   {backend.url() + "/modules/hello-world/", kState});
    EXPECT_EQ(code, row.want_code);
    EXPECT_EQ(static_cast<bool>(err), !row.want_error_prefix.empty());
    EXPECT_TRUE(err.text().starts_with(row.want_error_prefix)) << err.text();

    if (code == 3) {
      EXPECT_TRUE(AgentLogRecord::Get().WaitFor(mark, [](const LoggedEntry& e) {
        return e.module == "hello-world" && e.message.starts_with("Panic detected in submodule hello-world. Error: ");
      }));
      continue;
    }
    auto entries = ModuleEntries(mark);
    if (code == 5) {
      // The reading failure is both the entry and the error.
      ASSERT_EQ(entries.size(), 1u);
      EXPECT_EQ(entries[0].level, "info");
      EXPECT_EQ(entries[0].message, err.text());
      continue;
    }
    if (!row.want_entry) {
      EXPECT_TRUE(entries.empty());
      continue;
    }
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, "info");
    EXPECT_EQ(entries[0].message, *row.want_entry);
    EXPECT_EQ(entries[0].machine_id, "m-1");
  }
}

TEST_F(HelloWorld, UnreachableServiceGivesTheFetchErrorUnchanged) {
  // A certificate pair loads, but nothing listens: the client's own repetitions, shortened.
  testing::FakeBackend backend;
  InstallMachineCert(backend);
  double saved = os::TimeScale();
  os::SetTimeScaleForTesting(0.0001);
  const std::string url = "https://127.0.0.1:9/modules/hello-world/";
  auto [err, code] = HelloWorldModule().ModuleInit({url, kState});
  auto [answer, fetch_err] = backend::RetriveModuleConfig(url, base::json::Value());
  os::SetTimeScaleForTesting(saved);

  EXPECT_EQ(code, 4);
  ASSERT_TRUE(fetch_err);
  EXPECT_EQ(err.text(), fetch_err.text());
  EXPECT_TRUE(ModuleEntries(log_mark_).empty());
}

}  // namespace
}  // namespace tovak::builtin::hello_world
