// The inventory through the real program: its schedule on both branches, the
// body the backend receives and the report line of an enabled pass.
#include <algorithm>
#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "e2e/agent_sandbox.h"
#include "environments.h"
#include "support/fake_backend.h"

namespace tovak::testing {
namespace {

using Json = nlohmann::ordered_json;

// Runs the agent in a sandbox against a fake backend and judges when the inventory is sent, and
// what it holds, from the requests received, the log and the saved startup state. A test sets the
// routes and the machine state first, plants an old startup state if the inventory should be due,
// and only then calls Run. Requests pile up over the passes of one test, so an unchanged count
// shows that a second pass sent nothing. PRETTY_NAME and VERSION_ID below are the source of the os
// and os_version values expected later.
constexpr char kOsRelease[] = "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n";
// A last submission at time 0 is long past, so a pass that finds this state treats the inventory
// as due. Tests also compare the file with this exact text afterwards: a difference shows that the
// pass recorded a submission.
constexpr char kOldState[] = R"({"LastStartupSubmit":0,"Software":"","IP":"","KB":"","Roles":""})";

class InventoryRun : public ::testing::Test {
 protected:
  void SetUp() override {
    box_.env["TOVAK_TEST_BACKEND_URL"] = backend_.url();
    // The CA file has to come from the same backend as the URL, or the agent could not verify the
    // TLS connection.
    box_.env["SSL_CERT_FILE"] = backend_.ca_file();
    // The fakes go in front so that a lookup finds them before the system's own tools; the rest of
    // PATH stays for commands without a fake.
    box_.env["PATH"] = SourceDir() + "/testing/fake_tools:" + box_.env["PATH"];
    WriteAll(box_.Host("/etc/os-release"), kOsRelease);
  }

  // Routes of a machine the backend wants but has not activated, or of an
  // enabled machine with its configuration; startupinfo answers status.
  void Routes(bool enabled, int startup_status, const std::string& startup_body = "") const {
    Json routes = Json::array();
    routes.push_back({{"method", "PUT"},
                      {"path", "/agent/agent/m-1/startupinfo/linux/"},
                      {"status", startup_status},
                      {"body", startup_body}});
    routes.push_back({{"path", "/agent/agent/m-1/enabled/"}, {"body_json", {{"enabled", true}}}});
    routes.push_back({{"path", "/agent/agent/m-1/certs/latest/"}, {"status", 404}, {"body", "not yet"}});
    // Only an enabled pass gets the configuration and the report endpoint. These routes do not
    // enable the machine by themselves: Enable must also write its state and certificate.
    if (enabled) {
      Json conf = {{"machine_id", "m-1"},     {"corvanta_id", 12345}, {"enabled", true},
                   {"agent_channel", "beta"}, {"submit_startup_minute", 0}, {"active_modules", Json::array()}};
      routes.push_back({{"path", "/agent/agent/conf/"}, {"body_json", conf}});
      routes.push_back({{"method", "POST"}, {"path", "/agent/agent/m-1/log/"}, {"status", 200}});
    }
    backend_.SetRoutes(routes);
  }

  // Call before Run and together with Routes(true, ...). The certificate and key come from the
  // fake backend, which is what lets it mark the agent's requests as client_cert_verified.
  void Enable() {
    box_.WriteState(R"({"MachineID":"m-1","Enabled":true,"Name":"web01","UpdateChannel":"beta"})");
    MachineCertOptions cert;
    cert.with_chain = true;
    backend_.MakeMachineCert(box_.Host("/opt/tovakagent/etc/agent.pem"), box_.Host("/opt/tovakagent/etc/agent.key"), cert);
  }

  std::string StartupStatePath() const { return box_.Host("/opt/tovakagent/etc/startup/.startup_state"); }

  // Searches all requests kept so far by exact method and path, so the counts cover earlier passes
  // of the same test too.
  std::vector<Json> RequestsTo(const std::string& method, const std::string& path) const {
    std::vector<Json> found;
    for (const auto& r : backend_.Requests()) {
      if (r["method"] == method && r["path"] == path) found.push_back(r);
    }
    return found;
  }

  // Position of the first log line with this message, or -1.
  static long IndexOf(const std::vector<std::string>& messages, const std::string& message) {
    auto it = std::find(messages.begin(), messages.end(), message);
    return it == messages.end() ? -1 : it - messages.begin();
  }

  FakeBackend backend_;
  AgentSandbox box_;
};

TEST_F(InventoryRun, NewInactiveMachineRecordsABackDatedStateBeforeAskingTheBackend) {
  Routes(false, 200);
  box_.WriteState(R"({"MachineID":"m-1","UpdateChannel":"beta"})");
  ProcessResult r = box_.Run({});
  EXPECT_EQ(r.status, 0) << r.err;

  // regex_match has to cover the whole file, so an extra field, another field order or a trailing
  // newline fails. Only the digits of the timestamp may vary.
  std::regex state(R"(\{"LastStartupSubmit":(\d+),"Software":"","IP":"","KB":"","Roles":""\})");
  EXPECT_TRUE(std::regex_match(ReadAll(StartupStatePath()), state)) << ReadAll(StartupStatePath());
  EXPECT_TRUE(RequestsTo("PUT", "/agent/agent/m-1/startupinfo/linux/").empty());
  auto messages = Messages(box_.LogLines());
  long skipped = IndexOf(messages, "Skipping submit startup info ");
  EXPECT_GE(skipped, 0);
  // A missing "enabled" line gives -1, which is below a found index, so this checks that the line
  // is present as well as the order.
  EXPECT_LT(skipped, IndexOf(messages, "Machine is enabled: true"));
  EXPECT_EQ(messages.back(), "Cacao");
}

TEST_F(InventoryRun, InactiveMachineWarnsWhenTheInventoryFailsAndGoesOn) {
  Routes(false, 200);
  // Output on the tool's standard error is enough to fail the discovery. No startup state exists
  // here, as in the test above where the submission is skipped, so the inventory is gathered even
  // when none is due.
  box_.env["FAKE_DMIDECODE_STDERR"] = "# SMBIOS implementations newer than version 3.2.0 are not fully supported";
  box_.WriteState(R"({"MachineID":"m-1","UpdateChannel":"beta"})");
  ProcessResult r = box_.Run({});
  EXPECT_EQ(r.status, 0) << r.err;

  auto lines = box_.LogLines();
  auto messages = Messages(lines);
  long warning = IndexOf(messages,
                         "Error in ManageStartupInfo for not active agent: error Linux OS discovery returned a not empty stdout");
  // Fatal because the index is used below: -1 cast to size_t would read far outside the lines.
  ASSERT_GE(warning, 0) << r.out;
  EXPECT_EQ(lines[static_cast<size_t>(warning)]["level"], "warning");
  EXPECT_LT(warning, IndexOf(messages, "Machine is enabled: true"));
  EXPECT_EQ(messages.back(), "Cacao");
}

TEST_F(InventoryRun, DueInventoryOfAnInactiveMachineGoesOutPlainWithTheFullShape) {
  Routes(false, 200);
  // A zone with a half-hour offset and no daylight saving time makes local time recognisable all
  // year: a time written in UTC would not end in +05:30.
  box_.env["TZ"] = "Asia/Kolkata";
  box_.WriteState(R"({"MachineID":"m-1","UpdateChannel":"beta"})");
  WriteAll(StartupStatePath(), kOldState);
  ASSERT_EQ(box_.Run({}).status, 0);

  auto puts = RequestsTo("PUT", "/agent/agent/m-1/startupinfo/linux/");
  ASSERT_EQ(puts.size(), 1u);
  // No machine certificate was made in this test, so the request has to arrive without one.
  EXPECT_EQ(puts[0]["client_cert_verified"], false);
  Json body = Json::parse(puts[0]["body"].get<std::string>());
  ASSERT_EQ(body.size(), 1u);
  Json m = body["machine_info"];
  std::vector<std::string> keys;
  // ordered_json keeps the keys as they stood in the body, so the comparison below checks their
  // order as well as their names.
  for (const auto& [key, value] : m.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"uptime", "last_seen", "serial_number", "manufacturer", "model", "os",
                                            "os_version", "domain", "softwares", "ips", "agent_version"}));
  std::regex local_time(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+05:30)");
  EXPECT_TRUE(std::regex_match(m["uptime"].get<std::string>(), local_time)) << m["uptime"];
  EXPECT_TRUE(std::regex_match(m["last_seen"].get<std::string>(), local_time)) << m["last_seen"];
  EXPECT_EQ(m["serial_number"], "");
  EXPECT_EQ(m["manufacturer"], "QEMU");
  EXPECT_EQ(m["model"], "Standard PC (i440FX + PIIX, 1996)");
  EXPECT_EQ(m["os"], "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(m["os_version"], "12");
  EXPECT_EQ(m["domain"], "");
  EXPECT_EQ(m["softwares"], Json::array());
  EXPECT_EQ(m["agent_version"], AGENT_SHORT_SHA);
  ASSERT_TRUE(m["ips"].is_array());
  std::vector<std::string> ips;
  for (const auto& ip : m["ips"]) {
    std::vector<std::string> ip_keys;
    for (const auto& [key, value] : ip.items()) ip_keys.push_back(key);
    EXPECT_EQ(ip_keys, (std::vector<std::string>{"ip", "subnet_mask", "name", "mtu", "mac", "interface_flags"}));
    ips.push_back(ip["ip"]);
  }
  EXPECT_TRUE(std::is_sorted(ips.begin(), ips.end()));

  // Recorded as sent: the next pass with the same addresses skips.
  std::string recorded = ReadAll(StartupStatePath());
  EXPECT_NE(recorded, kOldState);
  ASSERT_EQ(box_.Run({}).status, 0);
  // Still one request after two passes: the second one sent nothing, and the next check shows that
  // it left the state file untouched as well.
  EXPECT_EQ(RequestsTo("PUT", "/agent/agent/m-1/startupinfo/linux/").size(), 1u);
  EXPECT_EQ(ReadAll(StartupStatePath()), recorded);
}

TEST_F(InventoryRun, EnabledPassReportsTheStartupLineFirstAfterTheCore) {
  Routes(true, 200);
  Enable();
  WriteAll(StartupStatePath(), kOldState);
  ProcessResult r = box_.Run({});
  EXPECT_EQ(r.status, 0) << r.err;

  auto puts = RequestsTo("PUT", "/agent/agent/m-1/startupinfo/linux/");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0]["client_cert_verified"], true);
  auto reports = RequestsTo("POST", "/agent/agent/m-1/log/");
  ASSERT_EQ(reports.size(), 1u);
  Json lines = Json::parse(reports[0]["body"].get<std::string>())["submodules"];
  // Fatal, since the checks below read the first two entries; modules may add more after them.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0]["submodule"], "tovakagent-core");
  EXPECT_EQ(lines[1]["submodule"], "startup");
  EXPECT_EQ(lines[1]["exit_code"], 0);
  EXPECT_EQ(lines[1]["type"], "I");
  EXPECT_EQ(lines[1]["err_message"], "");
  EXPECT_GE(lines[1]["duration"].get<int64_t>(), 0);
}

TEST_F(InventoryRun, EnabledPassShowsAFailedSubmissionOnlyInTheReport) {
  Routes(true, 500, " backend down ");
  Enable();
  WriteAll(StartupStatePath(), kOldState);
  ProcessResult r = box_.Run({});
  EXPECT_EQ(r.status, 0) << r.err;

  auto reports = RequestsTo("POST", "/agent/agent/m-1/log/");
  ASSERT_EQ(reports.size(), 1u);
  // Index 1 is the startup line, right behind the core line at index 0.
  Json startup = Json::parse(reports[0]["body"].get<std::string>())["submodules"][1];
  EXPECT_EQ(startup["submodule"], "startup");
  EXPECT_EQ(startup["exit_code"], 7);
  std::string message = startup["err_message"];
  // The backend answered " backend down " with outer spaces, and the message holds it trimmed.
  // Only the beginning is compared because the uptime that follows differs from run to run.
  EXPECT_TRUE(message.starts_with("Received a not valid return code from startupinfo service: backend down - body: "
                                  "libs.StartupInfo{MachineInfo:libs.MachineInfo{Uptime:\""))
      << message;
  // Info lines may mention the request; a line of another level that does so would mean the
  // failure leaked into the log.
  for (const auto& line : box_.LogLines()) {
    if (line["level"] == "info") continue;
    EXPECT_EQ(line["msg"].get<std::string>().find("startupinfo"), std::string::npos) << line.dump();
  }
  // The submission was recorded before it was attempted.
  EXPECT_NE(ReadAll(StartupStatePath()), kOldState);
}

}  // namespace
}  // namespace tovak::testing
