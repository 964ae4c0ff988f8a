// The module passes of an enabled machine through the real program: the
// report carries the install lines, then the uninstall lines.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/agent_sandbox.h"
#include "os/file_md5.h"
#include "support/fake_backend.h"
#include "support/large_answers.h"

namespace tovak::testing {
namespace {

using Json = nlohmann::ordered_json;

// {"checks":["cpu","disk"]}, zlib-compressed, then base64.
constexpr char kMonitorConf[] = "eJyrVkrOSE3OLlayilZKLihV0lFKySzOVoqtBQBsOAhH";

class ModulesRun : public ::testing::Test {
 protected:
  ModulesRun() {
    box_.env["TOVAK_TEST_BACKEND_URL"] = backend_.url();
    box_.env["TOVAK_TEST_UPDATE_URL"] = backend_.url();
    box_.env["SSL_CERT_FILE"] = backend_.ca_file();
    box_.WriteState(R"({"MachineID":"m-1","Enabled":true,"Name":"web01","UpdateChannel":"beta"})");
    MachineCertOptions cert;
    cert.with_chain = true;
    cert.cn = "12345";
    backend_.MakeMachineCert(box_.Host("/opt/tovakagent/etc/agent.pem"), box_.Host("/opt/tovakagent/etc/agent.key"),
                             cert);
  }

  // The path in config_url must match a route set in Routes. Only hello-world, marvolin-agent and
  // system-monitor have one there; nsclient, pmd and winrm are expected to succeed without.
  Json Module(const std::string& name) const {
    return {{"name", name}, {"description", "d"}, {"config_url", backend_.url() + "/modules/" + name + "/"}};
  }

  // An enabled machine whose program is current and whose configuration lists `active`.
  void Routes(const Json& active, const Json& hello_world_answer) const {
    std::string md5 = os::HashFileMD5(box_.ProgramPath()).value;
    Json conf = {{"machine_id", "m-1"},     {"corvanta_id", 12345},       {"enabled", true},
                 {"agent_channel", "beta"}, {"submit_startup_minute", 0}, {"active_modules", active}};
    Json hello = hello_world_answer;
    hello["path"] = "/modules/hello-world/";
    backend_.SetRoutes(Json::array({
        {{"method", {"HEAD", "GET"}}, {"path_regex", ".*\\.md5"}, {"body_json", {{"MD5", md5}}}},
        {{"path", "/agent/agent/conf/"}, {"require_client_cert", true}, {"body_json", conf}},
        hello,
        {{"path", "/modules/marvolin-agent/"},
         {"require_client_cert", true},
         {"body_json", {{"data", {{"klenkconf", kMonitorConf}}}}}},
        {{"path", "/modules/system-monitor/"},
         {"require_client_cert", true},
         {"body_json", {{"data", {{"systemmonitorconf", kMonitorConf}}}}}},
        {{"method", "POST"}, {"path", "/agent/agent/m-1/log/"}},
        {{"method", "PUT"}, {"path_prefix", "/agent/agent/m-1/startupinfo/"}},
    }));
  }

  // The report's lines, "<submodule> <type> <exit code> <message>", after the core entry.
  std::vector<std::string> ReportLines() const {
    // All reports are collected instead of the first, so that a pass that sends two, or a leftover
    // from an earlier pass, fails the size check.
    std::vector<Json> reports;
    for (const auto& r : backend_.Requests()) {
      if (r["method"] == "POST" && r["path"] == "/agent/agent/m-1/log/") reports.push_back(Json::parse(r["body"].get<std::string>()));
    }
    EXPECT_EQ(reports.size(), 1u);
    // EXPECT does not stop the function, so reports[0] needs its own guard.
    if (reports.empty()) return {};
    const Json& lines = reports[0]["submodules"];
    // The core entry is checked here and then skipped: the loop starts at 1.
    EXPECT_EQ(lines[0]["submodule"], "tovakagent-core");
    std::vector<std::string> out;
    for (size_t i = 1; i < lines.size(); ++i) {
      const Json& l = lines[i];
      // The duration varies from run to run, so it is only checked to be a whole number of zero or
      // more and is left out of the returned line.
      EXPECT_TRUE(l["duration"].is_number_integer() && l["duration"].get<int64_t>() >= 0) << l;
      out.push_back(l["submodule"].get<std::string>() + " " + l["type"].get<std::string>() + " " +
                    std::to_string(l["exit_code"].get<int64_t>()) + " " + l["err_message"].get<std::string>());
    }
    return out;
  }

  // The module lines: what follows the inventory line, which comes first.
  std::vector<std::string> ModuleLines() const {
    std::vector<std::string> lines = ReportLines();
    // Only a leading inventory line is dropped. One in any other place stays in the list and makes
    // the caller's comparison fail.
    if (!lines.empty() && lines[0].starts_with("startup ")) lines.erase(lines.begin());
    return lines;
  }

  std::vector<std::string> LogMessages() const { return Messages(box_.LogLines()); }

  FakeBackend backend_;
  AgentSandbox box_;
};

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Keeps the log's order and its duplicates, so comparing the result with a full vector checks
// order and count while unrelated messages are ignored.
std::vector<std::string> Matching(const std::vector<std::string>& messages, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& m : messages) {
    if (m.starts_with(prefix)) out.push_back(m);
  }
  return out;
}

TEST_F(ModulesRun, AllSixActiveAreInstalledInListOrderAndNoneUninstalled) {
  Json active = Json::array();
  for (const char* name : {"hello-world", "marvolin-agent", "system-monitor", "nsclient", "pmd", "winrm"}) {
    active.push_back(Module(name));
  }
  // The text is expected again in the log below, which shows that the fetched configuration
  // reaches the module.
  Routes(active, {{"body_json", {{"data", {{"message", "from the backend"}}}}}});
  ProcessResult r = box_.Run({});
  EXPECT_EQ(r.status, 0) << r.err;

  // The log forwarder only checks a "klenkconf"; the system monitor succeeds with code 1.
  EXPECT_EQ(ModuleLines(), (std::vector<std::string>{"hello-world I 0 ", "marvolin-agent I 0 ", "system-monitor I 1 ",
                                                     "nsclient I 0 ", "pmd I 0 ", "winrm I 0 "}));
  auto log = LogMessages();
  EXPECT_EQ(Matching(log, "Run ENABLED module: "),
            (std::vector<std::string>{"Run ENABLED module: hello-world", "Run ENABLED module: marvolin-agent",
                                      "Run ENABLED module: system-monitor", "Run ENABLED module: nsclient",
                                      "Run ENABLED module: pmd", "Run ENABLED module: winrm"}));
  EXPECT_TRUE(Matching(log, "Run DISABLED module: ").empty());
  EXPECT_EQ(Matching(log, "Hi from the agent module hello-world: "),
            std::vector<std::string>{"Hi from the agent module hello-world: from the backend"});
  // A successful system-monitor run writes nothing to its log.
  EXPECT_FALSE(Contains(ReadAll(box_.Host("/Applications/tovakagent/log/system-monitor.log")), "msg"));
}

TEST_F(ModulesRun, NoneActiveUninstallsEveryKnownModuleInOrder) {
  // The 404 is never served: the last check of this test finds no request under /modules/.
  Routes(Json::array(), {{"status", 404}});
  ProcessResult r = box_.Run({});
  EXPECT_EQ(r.status, 0) << r.err;

  // With an empty active list, each known module gets a "U" line, in the same order as the install
  // list of the test above.
  EXPECT_EQ(ModuleLines(), (std::vector<std::string>{"hello-world U 0 ", "marvolin-agent U 0 ", "system-monitor U 0 ",
                                                     "nsclient U 0 ", "pmd U 0 ", "winrm U 0 "}));
  auto log = LogMessages();
  EXPECT_TRUE(Matching(log, "Run ENABLED module: ").empty());
  EXPECT_EQ(Matching(log, "Run DISABLED module: "),
            (std::vector<std::string>{"Run DISABLED module: hello-world", "Run DISABLED module: marvolin-agent",
                                      "Run DISABLED module: system-monitor", "Run DISABLED module: nsclient",
                                      "Run DISABLED module: pmd", "Run DISABLED module: winrm"}));
  // These two modules write to log files of their own, so their messages are looked up there and
  // not in LogMessages().
  EXPECT_TRUE(Contains(ReadAll(box_.Host("/Applications/tovakagent/log/system-monitor.log")), R"("msg":"Uninstalling Sysmon")"));
  EXPECT_TRUE(Contains(ReadAll(box_.Host("/opt/tovakagent/etc/nsclient/nsclient.log")), R"("msg":"Uninstall skipped")"));
  // Nothing was installed, so no module configuration was fetched.
  for (const auto& req : backend_.Requests()) EXPECT_FALSE(req["path"].get<std::string>().starts_with("/modules/"));
}

TEST_F(ModulesRun, FailuresAndUnknownNamesLeaveInstallLinesThenUninstallLines) {
  // "Pmd" differs from the known "pmd" only in case. Names are compared exactly, so it gets no
  // report line, just a log entry, and the real pmd counts as inactive and is uninstalled.
  Json active = Json::array({Module("Pmd"), Module("hello-world"), Module("winrm")});
  Routes(active, {{"status", 404}, {"body", " gone\n"}});
  ProcessResult r = box_.Run({});
  EXPECT_EQ(r.status, 0) << r.err;

  // The backend answers " gone\n"; the message carries it without the surrounding white space.
  const std::string fetch_error = "Received a not valid return code from agent module configuration service: gone";
  // Being listed decides, not success: hello-world fails to install with code 4 and still gets no
  // uninstall line. Install lines follow the active list, uninstall lines the fixed module order.
  EXPECT_EQ(ModuleLines(), (std::vector<std::string>{"hello-world I 4 " + fetch_error, "winrm I 0 ",
                                                     "marvolin-agent U 0 ", "system-monitor U 0 ", "nsclient U 0 ",
                                                     "pmd U 0 "}));
  auto log = LogMessages();
  EXPECT_EQ(Matching(log, "Error trying to call undefined module: "),
            std::vector<std::string>{"Error trying to call undefined module: Pmd"});
  EXPECT_EQ(Matching(log, "An error occurred during the "),
            std::vector<std::string>{"An error occurred during the hello-world module run: " + fetch_error});
}

TEST_F(ModulesRun, AnOversizedConfigurationFailsItsModuleOnly) {
  // 32u << 20 is 33554432, the limit named in the expected error, so the requested size is one
  // byte over it.
  WritePaddedJSON(backend_.dir() + "/padded.json", R"({"data":{"message":"padded"}})", (32u << 20) + 1);
  Routes(Json::array({Module("hello-world"), Module("winrm")}),
         {{"body_file", "padded.json"}, {"headers", {{"Content-Type", "application/json"}}}});
  // This helper takes the command line and the environment directly, so the program path and
  // box_.env are passed by hand.
  ProcessResult r = RunWithin1GiB({box_.ProgramPath()}, box_.env);
  EXPECT_EQ(r.status, 0) << r.err;

  const std::string fetch_error = "GET \"" + backend_.url() +
                                  "/modules/hello-world/\": the answer body is larger than the limit of 33554432 "
                                  "bytes (32 MiB); not read further";
  std::vector<std::string> lines = ModuleLines();
  // Guards the two indexed lines. The uninstall lines that follow are not looked at here.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "hello-world I 4 " + fetch_error);
  EXPECT_EQ(lines[1], "winrm I 0 ");
  // Exactly one request is expected: an answer that is too large must not be fetched again.
  size_t fetches = 0;
  for (const auto& req : backend_.Requests()) fetches += req["path"] == "/modules/hello-world/" ? 1 : 0;
  EXPECT_EQ(fetches, 1u);
}

// A deep configuration is the module's failure, never the end of the process:
// the pass goes on and the report is sent.
TEST_F(ModulesRun, DeeplyNestedConfigurationFailsOnlyTheModule) {
  struct Case {
    size_t depth;
    std::string line;
  };
  for (const Case& c : {
           // The two depths lie on either side of the parser's limit. "data" sits inside an
           // object, so 9999 brackets make 10000 levels: that still parses and fails later, with
           // code 5, because an array is not the expected type. 100000 fails while parsing, with
           // code 4.
           Case{100000, "hello-world I 4 exceeded max depth"},
           Case{9999, "hello-world I 5 error casting backendConfig raw data: json: cannot unmarshal array into "
                      "value of type HelloWorldBackendConfig"},
       }) {
    // A depth of 3 would give "[[[]]]".
    std::string data = std::string(c.depth, '[') + std::string(c.depth, ']');
    // The body is joined as plain text, so the test itself builds no deeply nested JSON value.
    Routes(Json::array({Module("hello-world"), Module("winrm")}),
           {{"headers", {{"Content-Type", "application/json"}}}, {"body", "{\"data\":" + data + "}"}});
    // Forgets the requests of the previous case. ReportLines expects exactly one report and would
    // count two in the second round.
    std::remove(backend_.dir().append("/requests.jsonl").c_str());
    ProcessResult r = box_.Run({});
    EXPECT_EQ(r.status, 0) << c.depth << ": " << r.err;
    // The full list shows that the pass went on after the failure: winrm was installed and the
    // four inactive modules were uninstalled.
    EXPECT_EQ(ModuleLines(), (std::vector<std::string>{c.line, "winrm I 0 ", "marvolin-agent U 0 ",
                                                       "system-monitor U 0 ", "nsclient U 0 ", "pmd U 0 "}))
        << c.depth;
  }
}

}  // namespace
}  // namespace tovak::testing
