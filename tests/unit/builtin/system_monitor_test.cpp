// The system-monitor module against the fake module-configuration service.
#include "builtin/system_monitor/system_monitor_module.h"

#include <string>

#include <gtest/gtest.h>

#include "builtin/system_monitor/monitor_log.h"
#include "modules/sandbox.h"
#include "unit/modules/module_fixture.h"

namespace tovak::builtin::system_monitor {
namespace {

using testing::AgentLogRecord;
using testing::LoggedEntry;
using testing::ModuleLogReader;

const records::AgentState kState{.MachineID = "m-1", .Enabled = true, .Name = "web01", .UpdateChannel = "beta"};
// {"checks":["cpu","disk"]}, zlib-compressed, then base64.
const char kConf[] = "eJyrVkrOSE3OLlayilZKLihV0lFKySzOVoqtBQBsOAhH";

// Runs one operation the way the tests need it: on a fresh module, bound as install or uninstall,
// and through RunModuleSandboxed. A panic inside the module therefore comes back as a result with
// code 3 that the table can compare, instead of ending the test program.
modules::ModuleResult Sandboxed(bool install, const std::string& url) {
  auto module = std::make_shared<SystemMonitorModule>();
  auto op = install ? modules::BindModuleInit(module) : modules::BindModuleUninstall(module);
  return modules::RunModuleSandboxed(op, module, {url, kState});
}

class SystemMonitor : public testing::ModuleHostTest {};

// One answer of the configuration service and the result it must lead to. The route holds only the
// answer, as the loop adds the path.
struct Row {
  const char* name;
  nlohmann::json route;
  int64_t want_code;
  std::string want_error_prefix;  // "" for none; failures are also the one module log entry
};

TEST_F(SystemMonitor, InstallResultsTable) {
  testing::FakeBackend backend;
  // The ID given to the certificate here is the machine_id expected in the module's log entries
  // further down.
  InstallMachineCert(backend, "12345");
  // Wraps a value as data.systemmonitorconf. It takes any JSON value, so the null and number rows
  // can put a wrong type where text belongs.
  auto conf = [](nlohmann::json value) { return nlohmann::json{{"body_json", {{"data", {{"systemmonitorconf", value}}}}}}; };
  const std::string panic = "panic! Check logs on machine";
  // The codes tell the stages apart: 1 is success, 5 a refusal by the service, 6 text that cannot
  // be decoded or decompressed, and 3 an answer of the wrong shape, which ends in a panic. The
  // "not zlib" row is valid base64, so it passes the decoding step and fails in the next one.
  const std::vector<Row> rows = {
      {"well-formed", conf(kConf), 1, ""},
      {"line breaks in base64", conf("eJyrVkrOSE3OLlayilZK\nLihV0lFKySzOVoqtBQBsOAhH\n"), 1, ""},
      {"other members", {{"body_json", {{"data", {{"systemmonitorconf", kConf}, {"x", 1}}}, {"y", 2}}}}, 1, ""},
      {"empty text", conf(""), 6, "Error decompressing sysmon conf: "},
      {"not base64", conf("!!!!"), 6, "Error decoding conf: illegal base64 data at input byte 0"},
      {"not zlib", conf("aGVsbG8="), 6, "Error decompressing sysmon conf: zlib: "},
      {"rejected", {{"status", 404}, {"body", "nope"}}, 5,
       "Error retrieving config from dovelund: Received a not valid return code from agent module configuration "
       "service: nope"},
      {"missing", {{"body_json", {{"data", nlohmann::json::object()}}}}, 3, panic},
      {"null", conf(nullptr), 3, panic},
      {"number", conf(5), 3, panic},
      {"data not an object", {{"body_json", {{"data", nlohmann::json::array({kConf})}}}}, 3, panic},
      {"no data", {{"body_json", {{"systemmonitorconf", kConf}}}}, 3, panic},
      {"answer not an object", {{"body_json", nlohmann::json::array({kConf})}}, 3, panic},
      {"answer not JSON", {{"body", kConf}}, 3, panic},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The row is const, so the path is added to a copy.
    nlohmann::json route = row.route;
    route["path"] = "/modules/system-monitor/";
    backend.SetRoutes(nlohmann::json::array({route}));
    // The log reader and the mark are taken anew before each run. Entries of earlier rows then
    // cannot satisfy or spoil the checks of this one.
    ModuleLogReader module_log(testing::SystemMonitorLogPath());
    size_t mark = AgentLogRecord::Get().Mark();

    auto [err, code] = Sandboxed(true, backend.url() + "/modules/system-monitor/");
    EXPECT_EQ(code, row.want_code);
    // The code alone does not tell success, as a good install returns 1 and not 0. The prefix
    // check below passes for any text when the prefix is empty, so this line is what catches an
    // unexpected error.
    EXPECT_EQ(static_cast<bool>(err), !row.want_error_prefix.empty());
    EXPECT_TRUE(err.text().starts_with(row.want_error_prefix)) << err.text();

    // A panic is reported in the agent log, under the module's name, and not in the module's own
    // log.
    if (code == 3) {
      EXPECT_TRUE(AgentLogRecord::Get().WaitFor(mark, [](const LoggedEntry& e) {
        return e.module == "system-monitor" && e.message.starts_with("Panic detected in submodule system-monitor. Error: ");
      }));
    }
    auto lines = module_log.NewLines();
    // Successes and panics leave the module log empty. The other failures go on to the check for
    // exactly one entry.
    if (!err || code == 3) {
      EXPECT_TRUE(lines.empty());
      continue;
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["level"], "error");
    EXPECT_EQ(lines[0]["msg"], err.text());
    EXPECT_EQ(lines[0]["machine_id"], "12345");
    // Only the file name and its colon are searched for, so moving the logging statement within
    // that file does not break the test.
    EXPECT_NE(lines[0]["calling_file"].get<std::string>().find("system_monitor_module.cpp:"), std::string::npos);
  }
}

TEST_F(SystemMonitor, UninstallOnlyNotesItself) {
  testing::FakeBackend backend;
  InstallMachineCert(backend, "12345");
  ModuleLogReader module_log(testing::SystemMonitorLogPath());
  // Uninstall gets an empty URL and no route is set up. The backend is there for the certificate
  // and to show that no request arrives.
  auto [err, code] = Sandboxed(false, "");
  EXPECT_FALSE(err);
  EXPECT_EQ(code, 0);
  auto lines = module_log.NewLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["level"], "info");
  EXPECT_EQ(lines[0]["msg"], "Uninstalling Sysmon");
  EXPECT_EQ(lines[0]["machine_id"], "12345");
  EXPECT_TRUE(backend.Requests().empty());
}

// The ID is read before anything else is done, for uninstall as well as install. Both must stop
// with code 4 and one error entry.
TEST_F(SystemMonitor, UnreadableCorvantaIDStopsBothOperationsBeforeAnyRequest) {
  testing::FakeBackend backend;
  TrustBackend(backend);  // no agent.pem
  for (bool install : {true, false}) {
    SCOPED_TRACE(install ? "install" : "uninstall");
    ModuleLogReader module_log(testing::SystemMonitorLogPath());
    // The URL points at the running backend, so an empty request list at the end means that no
    // request was sent, not that one went elsewhere.
    auto [err, code] = Sandboxed(install, backend.url() + "/modules/system-monitor/");
    EXPECT_EQ(code, 4);
    EXPECT_TRUE(err.text().starts_with("Error retrieving CorvantaID from certificate: ")) << err.text();
    auto lines = module_log.NewLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["level"], "error");
    EXPECT_EQ(lines[0]["msg"], err.text());
    // The ID could not be read, so the entry carries an empty machine_id.
    EXPECT_EQ(lines[0]["machine_id"], "");
  }
  EXPECT_TRUE(backend.Requests().empty());
}

TEST_F(SystemMonitor, LogLevelsWithoutEntryWriteNothing) {
  ModuleLogReader module_log(testing::SystemMonitorLogPath());
  // The values lie on both sides of 2 to 4, the levels this test leaves out.
  for (int level : {0, 1, 5, 6}) Log(level, "quiet", "12345");
  EXPECT_TRUE(module_log.NewLines().empty());
}

}  // namespace
}  // namespace tovak::builtin::system_monitor
