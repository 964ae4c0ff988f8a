// The log forwarder through the real program: an enabled machine whose
// configuration makes "marvolin-agent" active, with fake td-agent, systemctl
// and killall first on PATH.
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/agent_sandbox.h"
#include "os/file_md5.h"
#include "support/fake_backend.h"

namespace tovak::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// "<source>\n  @type tail\n  path /var/log/syslog\n</source>\n", zlib-compressed, then base64.
constexpr char kNewText[] = "<source>\n  @type tail\n  path /var/log/syslog\n</source>\n";
// Both tests have the backend serve this value as "tdagentconf" and compare the installed file
// with kNewText, so the two constants must change together.
constexpr char kNew[] = "eJyzKc4vLUpOteNSUHAoqSxIVShJzMwBcgoSSzIU9MsSi/Rz8tP1iyuLgRSXjT5MNQD8GBJA";
constexpr char kModuleLog[] = "/opt/tovakagent/etc/MarvolIN-Agent/MarvolIN_Agent.txt";

class LogForwarderRun : public ::testing::Test {
 protected:
  LogForwarderRun() {
    box_.env["PATH"] = SourceDir() + "/testing/fake_tools:" + box_.env["PATH"];
    for (const char* tool : {"FAKE_TD_AGENT_CALLS", "FAKE_SYSTEMCTL_CALLS", "FAKE_KILLALL_CALLS"}) {
      box_.env[tool] = box_.Host("/calls");
    }
    box_.env["TOVAK_TEST_BACKEND_URL"] = backend_.url();
    box_.env["TOVAK_TEST_UPDATE_URL"] = backend_.url();
    box_.env["SSL_CERT_FILE"] = backend_.ca_file();
    // Real command limits: the fake tools are shell scripts on a busy machine.
    box_.env["TOVAK_TEST_TIME_SCALE"] = "1";
    box_.WriteState(R"({"MachineID":"m-1","Enabled":true,"Name":"web01","UpdateChannel":"beta"})");
    MachineCertOptions cert;
    cert.with_chain = true;
    cert.cn = "12345";
    backend_.MakeMachineCert(box_.Host("/opt/tovakagent/etc/agent.pem"), box_.Host("/opt/tovakagent/etc/agent.key"),
                             cert);
    fs::create_directories(box_.Host("/tmp"));
    fs::create_directories(box_.Host("/etc/td-agent"));
    WriteAll(box_.Host("/etc/td-agent/td-agent.conf"), "<match **>\n  @type null\n</match>\n");

    std::string md5 = os::HashFileMD5(box_.ProgramPath()).value;
    Json module = {{"name", "marvolin-agent"}, {"description", "logs"},
                   {"config_url", backend_.url() + "/modules/marvolin-agent/"}};
    Json conf = {{"machine_id", "m-1"},     {"corvanta_id", 12345},       {"enabled", true},
                 {"agent_channel", "beta"}, {"submit_startup_minute", 0}, {"active_modules", Json::array({module})}};
    backend_.SetRoutes(Json::array({
        {{"method", {"HEAD", "GET"}}, {"path_regex", ".*\\.md5"}, {"body_json", {{"MD5", md5}}}},
        {{"path", "/agent/agent/conf/"}, {"require_client_cert", true}, {"body_json", conf}},
        {{"path", "/modules/marvolin-agent/"},
         {"require_client_cert", true},
         {"body_json", {{"data", {{"tdagentconf", kNew}}}, {"version", 3}}}},
        {{"method", "POST"}, {"path", "/agent/agent/m-1/log/"}},
        {{"method", "PUT"}, {"path_prefix", "/agent/agent/m-1/startupinfo/"}},
    }));
  }

  // A final newline adds no empty entry: "a\nb\n" gives two lines. The tests can therefore compare
  // sizes and whole vectors.
  std::vector<std::string> Lines(const std::string& path) const {
    std::vector<std::string> lines;
    std::istringstream in(ReadAll(path));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // The module's line in the execution report: "<type> <exit code> <message>".
  std::string ReportLine() const {
    // Requests are searched in the order recorded and the first match wins. After a second pass
    // this would still return the line of the first one, so call it before running again.
    for (const auto& r : backend_.Requests()) {
      if (r["method"] != "POST" || r["path"] != "/agent/agent/m-1/log/") continue;
      Json report = Json::parse(r["body"].get<std::string>());
      for (const auto& l : report["submodules"]) {
        if (l["submodule"] == "marvolin-agent") {
          return l["type"].get<std::string>() + " " + std::to_string(l["exit_code"].get<int64_t>()) + " " +
                 l["err_message"].get<std::string>();
        }
      }
    }
    // A text no real line can equal makes a missing report readable in the failure message.
    return "no report line";
  }

  // "<level> <msg>" of the module log.
  std::vector<std::string> ModuleEntries() const {
    std::vector<std::string> out;
    for (const auto& line : Lines(box_.Host(kModuleLog))) {
      Json entry = Json::parse(line);
      // EXPECT and not ASSERT, as the ASSERT macros return without a value and cannot be used in a
      // function that returns one.
      EXPECT_EQ(entry["machine_id"], "12345");
      out.push_back(entry["level"].get<std::string>() + " " + entry["msg"].get<std::string>());
    }
    return out;
  }

  FakeBackend backend_;
  AgentSandbox box_;
};

TEST_F(LogForwarderRun, ChangedConfigurationIsValidatedMovedAndTheServiceRestartedEnabledStarted) {
  ProcessResult r = box_.Run({});
  EXPECT_EQ(r.status, 0) << r.err;
  // The blank at the end is the separator before an empty message; "I" marks an install line and 0
  // its exit code.
  EXPECT_EQ(ReportLine(), "I 0 ");
  EXPECT_EQ(ReadAll(box_.Host("/etc/td-agent/td-agent.conf")), kNewText);
  std::vector<std::string> calls = Lines(box_.Host("/calls"));
  // Must be an ASSERT: calls[0] and calls.begin() + 1 below are undefined on an empty list.
  ASSERT_EQ(calls.size(), 4u);
  // The rest of the temporary directory's name is left open, so only the start and the end of the
  // command are compared.
  EXPECT_TRUE(calls[0].starts_with("td-agent --dry-run -c " + box_.Host("/tmp/marvolin-agent-update"))) << calls[0];
  EXPECT_TRUE(calls[0].ends_with("/td-config-temp.conf")) << calls[0];
  EXPECT_EQ(std::vector<std::string>(calls.begin() + 1, calls.end()),
            (std::vector<std::string>{"systemctl restart td-agent", "systemctl enable td-agent",
                                      "systemctl start td-agent"}));
  // The dry run's temporary directory has to be removed once the configuration is in place.
  EXPECT_TRUE(fs::is_empty(box_.Host("/tmp")));
  EXPECT_EQ(ModuleEntries(),
            (std::vector<std::string>{"info installation completed, going for first update",
                                      "info New config dryrun result: ", "info Restarting Fluent Service", "info Cacao",
                                      "info update completed", "info Starting td-agent service",
                                      "info Start fluentd SVC stdout: ", "info ",
                                      "info All good starting td-agent service"}));
  // Every module log entry goes to standard output as well.
  EXPECT_NE(r.out.find(R"("msg":"All good starting td-agent service")"), std::string::npos) << r.out;

  // The next pass finds nothing to change: no dry run, no restart.
  fs::remove(box_.Host("/calls"));
  // The calls file was removed above, so it now holds this pass alone. Enable and start are issued
  // even when the configuration is unchanged.
  ProcessResult again = box_.Run({});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(Lines(box_.Host("/calls")),
            (std::vector<std::string>{"systemctl enable td-agent", "systemctl start td-agent"}));
}

TEST_F(LogForwarderRun, ServiceFailureAsksOnTheConsoleAndAbortsTheModule) {
  // Only "enable" fails. The restart before it succeeds, so the failure comes after the new
  // configuration has been installed.
  box_.env["FAKE_SYSTEMCTL_STATUS_ENABLE"] = "1";
  // The newline answers the question on the console. The program still ends with 0, because the
  // failure belongs to the module and shows up as exit code 3 in its report line.
  ProcessResult r = box_.Run({}, "\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReportLine(), "I 3 panic! Check logs on machine");
  EXPECT_NE(r.out.find("Something went really bad, now I'm going to panic, logs are here: "
                       "/opt/tovakagent/etc/MarvolIN-Agent/MarvolIN_Agent.txt"),
            std::string::npos)
      << r.out;
  std::vector<std::string> entries = ModuleEntries();
  // Guards the index below: with fewer than two entries, size() - 2 would wrap around to a huge
  // unsigned number.
  ASSERT_GE(entries.size(), 2u);
  EXPECT_EQ(entries[entries.size() - 2], "error Error setting automatic startup of the td-agent service");
  // The 1 is the status the fake systemctl was told to return.
  EXPECT_EQ(entries.back(), "panic exit status 1");
  // The configuration was moved into place before the failure and stays.
  EXPECT_EQ(ReadAll(box_.Host("/etc/td-agent/td-agent.conf")), kNewText);
  // The temporary directory is cleaned up on the failing path too.
  EXPECT_TRUE(fs::is_empty(box_.Host("/tmp")));
}

}  // namespace
}  // namespace tovak::testing
