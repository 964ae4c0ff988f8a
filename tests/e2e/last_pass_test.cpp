// The last-pass summary and the metrics file through the real program, read
// by promtool and by Debian's real node exporter.
#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/agent_sandbox.h"
#include "os/file_md5.h"
#include "support/fake_backend.h"
#include "support/node_exporter.h"

namespace tovak::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Runs the agent in a sandbox and checks the two files a pass leaves behind, a JSON summary and a
// metrics file, against the exit status and the report the fake backend received. Routes prepares
// both the machine state and the backend's answers, so it comes before Run; Summary, Metrics and
// LastReport then read the outcome. Sandbox and backend last for one test, so the passes of a test
// share files, log and request history. This directory is where the metrics file is expected and
// what the real exporter is pointed at.
constexpr char kTextfileDir[] = "/var/lib/prometheus/node-exporter";

class LastPass : public ::testing::Test {
 protected:
  LastPass() {
    box_.env["TOVAK_TEST_BACKEND_URL"] = backend_.url();
    box_.env["TOVAK_TEST_UPDATE_URL"] = backend_.url();
    box_.env["SSL_CERT_FILE"] = backend_.ca_file();
    box_.env["PATH"] = SourceDir() + "/testing/fake_tools:" + box_.env["PATH"];
    box_.env["FAKE_SYSTEMCTL_CALLS"] = box_.Host("/systemctl-calls");
    fs::create_directories(box_.Host(kTextfileDir));
    fs::create_directories(box_.Host("/usr/lib/systemd/system"));
    // The inventory reads it: without it every "startup" line fails.
    WriteAll(box_.Host("/etc/os-release"), "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nVERSION_ID=\"12\"\n");
    MachineCertOptions cert;
    cert.with_chain = true;
    cert.not_after = "2031-02-03T04:05:06";
    backend_.MakeMachineCert(box_.Host("/opt/tovakagent/etc/agent.pem"), box_.Host("/opt/tovakagent/etc/agent.key"),
                             cert);
  }

  // A machine whose program is current and whom the backend wants, enabled
  // or not yet activated; hello-world's configuration answered with
  // `hello_status`, the report with `report_status`, the agent configuration
  // with `conf_status`.
  void Routes(bool enabled, const Json& active, int hello_status = 200, int report_status = 200,
              int conf_status = 200, const std::string& channel = "beta", int inventory_status = 200,
              const Json& headers = nullptr) const {
    box_.WriteState(std::string(R"({"MachineID":"m-1","Enabled":)") + (enabled ? "true" : "false") +
                    R"(,"Name":"web01","UpdateChannel":"beta"})");
    std::string md5 = os::HashFileMD5(box_.ProgramPath()).value;
    Json conf = {{"machine_id", "m-1"},     {"corvanta_id", 12345},       {"enabled", enabled},
                 {"agent_channel", channel}, {"submit_startup_minute", 0}, {"active_modules", active}};
    Json routes = Json::array({
        {{"method", {"HEAD", "GET"}}, {"path_regex", ".*\\.md5"}, {"body_json", {{"MD5", md5}}}},
        {{"path", "/agent/agent/conf/"}, {"status", conf_status}, {"body_json", conf}},
        {{"path", "/agent/agent/m-1/enabled/"}, {"body_json", {{"enabled", true}}}},
        {{"path", "/agent/agent/m-1/certs/latest/"}, {"status", 404}},
        {{"path", "/modules/hello-world/"}, {"status", hello_status}, {"body_json", {{"data", {{"message", "hi"}}}}}},
        // zlib, then base64, of "check only": both modules only check it.
        {{"path", "/modules/marvolin-agent/"}, {"body_json", {{"data", {{"klenkconf", "eJxLzkhNzlbIz8upBAAU5gPh"}}}}}},
        {{"path", "/modules/system-monitor/"},
         {"body_json", {{"data", {{"systemmonitorconf", "eJxLzkhNzlbIz8upBAAU5gPh"}}}}}},
        {{"method", "POST"}, {"path", "/agent/agent/m-1/log/"}, {"status", report_status}, {"body", "denied"}},
        {{"method", "PUT"}, {"path_prefix", "/agent/agent/m-1/startupinfo/"}, {"status", inventory_status}},
    });
    if (!headers.is_null()) {
      for (auto& route : routes) route["headers"] = headers;
    }
    backend_.SetRoutes(routes);
  }

  // The URL points back at the fake backend, but Routes answers only the one for hello-world;
  // another module's configuration has no route of its own.
  Json Module(const std::string& name) const {
    return {{"name", name}, {"description", "d"}, {"config_url", backend_.url() + "/modules/" + name + "/"}};
  }

  Json AllSixModules() const {
    Json active = Json::array();
    for (const char* name : {"hello-world", "marvolin-agent", "system-monitor", "nsclient", "pmd", "winrm"}) {
      active.push_back(Module(name));
    }
    return active;
  }

  Json Summary() const { return Json::parse(ReadAll(box_.Host("/opt/tovakagent/etc/last_pass.json"))); }
  std::string MetricsPath() const { return box_.Host(std::string(kTextfileDir) + "/tovakagent.prom"); }
  std::string Metrics() const { return ReadAll(MetricsPath()); }

  // The body of the last report the backend received.
  Json LastReport() const {
    // Each match overwrites the one before, so the newest report wins. Without a report the result
    // is a JSON null.
    Json last;
    for (const auto& r : backend_.Requests()) {
      if (r["method"] == "POST" && r["path"] == "/agent/agent/m-1/log/") last = Json::parse(r["body"].get<std::string>());
    }
    return last;
  }

  size_t Reports() const {
    size_t n = 0;
    // Adds the comparison's result, 1 for a report and 0 for another request. The count covers the
    // whole test, so callers with several passes compare it before and after.
    for (const auto& r : backend_.Requests()) n += r["method"] == "POST" && r["path"] == "/agent/agent/m-1/log/";
    return n;
  }

  FakeBackend backend_;
  AgentSandbox box_;
};

// The newlines on both sides force a whole-line match: "tovakagent_last_pass_exit_status 1" is not
// found in a line ending in 10. The one put before the text lets its first line match; a last line
// without a newline is not found.
bool HasLine(const std::string& text, const std::string& line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

// The value of a metric without labels; -1 when it is not there.
int64_t SampleValue(const std::string& metrics, const std::string& name) {
  size_t at = ("\n" + metrics).find("\n" + name + " ");
  return at == std::string::npos ? -1 : std::stoll(metrics.substr(at + name.size() + 1));
}

// The report's lines as the summary keeps them: "<name> <type> <exit code>".
std::vector<std::string> SummaryLines(const Json& summary) {
  std::vector<std::string> out;
  for (const auto& l : summary["report"]["lines"]) {
    out.push_back(l["name"].get<std::string>() + " " + l["type"].get<std::string>() + " " +
                  std::to_string(l["exit_code"].get<int64_t>()));
  }
  return out;
}

TEST_F(LastPass, SummaryAndMetricsTellWhatThePassDid) {
  struct Case {
    std::string name;
    bool enabled;
    std::vector<std::string> active;
    int hello_status, report_status, conf_status;
    int exit_status;
    int core_code;
    std::vector<std::string> module_lines;  // some of the report's lines
    std::vector<std::string> metric_lines;
    std::vector<std::string> absent_metrics;
  };
  const Case cases[] = {
      {"enabled pass", true, {"winrm"}, 200, 200, 200, 0, 0, {"winrm I 0", "pmd U 0"},
       {"tovakagent_last_pass_exit_status 0", "tovakagent_machine_enabled 1", "tovakagent_last_pass_core_code 0",
        "tovakagent_last_pass_report_accepted 1", R"(tovakagent_last_pass_module_exit_code{module="winrm",type="I"} 0)",
        R"(tovakagent_last_pass_module_exit_code{module="pmd",type="U"} 0)",
        "tovakagent_certificate_not_after_timestamp_seconds 1927857906",
        "tovakagent_update_pending 0",
        "tovakagent_installer_installs_total 0", "tovakagent_installer_rollbacks_total 0"},
       {}},
      {"failing module", true, {"hello-world", "winrm"}, 404, 200, 200, 0, 0, {"hello-world I 4", "winrm I 0", "pmd U 0"},
       {"tovakagent_last_pass_exit_status 0", R"(tovakagent_last_pass_module_exit_code{module="hello-world",type="I"} 4)",
        "tovakagent_last_pass_report_accepted 1"},
       {}},
      {"rejected report", true, {"winrm"}, 200, 500, 200, 1, 0, {"winrm I 0", "pmd U 0"},
       {"tovakagent_last_pass_exit_status 1", "tovakagent_last_pass_report_accepted 0", "tovakagent_last_pass_core_code 0"},
       {}},
      // The pass stops with a safety abort after its core-only report; the
      // module lines of the pass before stay, as the last known.
      {"configuration not fetched", true, {}, 200, 200, 500, 1, 6, {"winrm I 0", "pmd U 0"},
       {"tovakagent_last_pass_exit_status 1", "tovakagent_last_pass_core_code 6", "tovakagent_last_pass_report_accepted 1",
        R"(tovakagent_module_failed{module="winrm",type="I"} 0)"},
       {}},
      {"inactive machine", false, {}, 200, 200, 200, 0, 0, {"winrm I 0", "pmd U 0"},
       {"tovakagent_last_pass_exit_status 0", "tovakagent_machine_enabled 0",
        "tovakagent_certificate_not_after_timestamp_seconds 1927857906"},
       {"tovakagent_last_pass_report_accepted", "tovakagent_last_pass_core_code"}},
  };
  // The inventory is due at the first pass. A new machine's own first
  // submission is back-dated by a random 0 to 11 hours, and at 0 the whole
  // table may run within the second it claims.
  fs::create_directories(box_.Host("/opt/tovakagent/etc/startup"));
  WriteAll(box_.Host("/opt/tovakagent/etc/startup/.startup_state"), R"({"LastStartupSubmit":0})");
  Json previous_lines;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json active = Json::array();
    for (const auto& name : c.active) active.push_back(Module(name));
    Routes(c.enabled, active, c.hello_status, c.report_status, c.conf_status);
    int64_t before = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
    size_t reports_before = Reports();
    ProcessResult r = box_.Run({});
    EXPECT_EQ(r.status, c.exit_status) << r.err;
    EXPECT_EQ(Reports() - reports_before, c.enabled ? 1u : 0u);

    Json s = Summary();
    EXPECT_EQ(s["machine_id"], "m-1");
    EXPECT_EQ(s["enabled"], c.enabled);
    EXPECT_EQ(s["exit_status"], c.exit_status);
    EXPECT_EQ(s["report"]["sent"], c.enabled);
    EXPECT_EQ(s["report"]["accepted"], c.enabled && c.report_status == 200);
    EXPECT_EQ(s["report"]["core_code"], c.core_code);
    EXPECT_EQ(s["report"]["core_error"].get<std::string>().starts_with("Panic while getting agent conf: "),
              c.core_code == 6)
        << s["report"];
    // The summary holds the report's lines as sent, core line aside.
    std::vector<std::string> lines = SummaryLines(s);
    const bool reached_modules = c.enabled && c.core_code != 6;
    if (!reached_modules) {
      // A pass that never reached the modules keeps the last known lines, times and all.
      EXPECT_EQ(s["report"]["lines"], previous_lines);
      for (const auto& want : c.module_lines) EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end()) << want;
    } else {
      Json report = LastReport();
      std::vector<std::string> sent;
      for (size_t i = 1; i < report["submodules"].size(); ++i) {
        const Json& l = report["submodules"][i];
        sent.push_back(l["submodule"].get<std::string>() + " " + l["type"].get<std::string>() + " " +
                       std::to_string(l["exit_code"].get<int64_t>()));
      }
      EXPECT_EQ(lines, sent);
      EXPECT_EQ(s["report"]["core_code"], report["submodules"][0]["exit_code"]);
      for (const auto& want : c.module_lines) EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end()) << want;
      for (const auto& l : s["report"]["lines"]) EXPECT_EQ(l["run_at"], s["end"]) << l;
      EXPECT_EQ(s["report"]["lines"][0]["name"], "startup");
      EXPECT_EQ(s["report"]["lines"][0]["failed"], false) << s["report"]["lines"][0];
    }
    previous_lines = s["report"]["lines"];
    EXPECT_EQ(s["certificate_not_after"], "2031-02-03T04:05:06Z");
    EXPECT_EQ(s["program"]["version"], "1.15.5-beta.1");
    EXPECT_EQ(s["program"]["md5"], os::HashFileMD5(box_.ProgramPath()).value);
    EXPECT_EQ(s["program"]["channel"], "beta");
    // A build on the system's shared libraries knows no libstdc++ version.
    for (const char* library : {"openssl", "libcurl", "nghttp2", "zlib", "glibc"}) {
      EXPECT_NE(s["program"]["libraries"][library], "") << library;
    }
    EXPECT_EQ(s["program"]["libraries"]["libstdcxx"], "");
    EXPECT_EQ(s["execution_uuid"], box_.LogLines().back()["execution_uuid"]);
    EXPECT_EQ(s["completed"], true);
    EXPECT_EQ(s["ended"], "exit");
    const bool success = c.exit_status == 0;
    if (success) {
      EXPECT_EQ(s["last_successful_pass"], s["end"]);
    }
    for (const auto& l : s["report"]["lines"]) {
      EXPECT_GE(l["duration_ms"].get<int64_t>(), 0);
      EXPECT_EQ(l["failed"], l["exit_code"] != 0) << l;  // no system-monitor here
    }
    EXPECT_EQ(s["update"]["pending"], false);
    EXPECT_NE(s["inventory_last_submitted"], "");
    EXPECT_GE(s["duration_ms"].get<int64_t>(), 0);
    EXPECT_LE(s["start"].get<std::string>(), s["end"].get<std::string>());

    std::string metrics = Metrics();
    for (const auto& line : c.metric_lines) EXPECT_TRUE(HasLine(metrics, line)) << line << "\n" << metrics;
    for (const auto& name : c.absent_metrics) EXPECT_EQ(metrics.find(name), std::string::npos) << name;
    // The library versions as labels, the same as in the summary.
    const Json& libs = s["program"]["libraries"];
    EXPECT_TRUE(HasLine(metrics, R"(tovakagent_build_info{version="1.15.5-beta.1",channel="beta",openssl=")" +
                                     libs["openssl"].get<std::string>() + R"(",libcurl=")" +
                                     libs["libcurl"].get<std::string>() + R"(",nghttp2=")" +
                                     libs["nghttp2"].get<std::string>() + R"(",zlib=")" +
                                     libs["zlib"].get<std::string>() + R"(",glibc=")" +
                                     libs["glibc"].get<std::string>() + R"(",libstdcxx=""} 1)"))
        << metrics;
    EXPECT_GE(SampleValue(metrics, "tovakagent_last_pass_end_timestamp_seconds"), before) << metrics;
    ProcessResult check = RunProcess({"/usr/bin/promtool", "check", "metrics"}, {}, metrics);
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    // The log has no word about either file.
    for (const auto& m : Messages(box_.LogLines())) EXPECT_EQ(m.find("last-pass summary"), std::string::npos) << m;
  }
}

// The summary claims only what happened, pass after pass: a machine not yet
// enrolled that reaches no backend has no successful pass and no inventory
// sent (its schedule is back-dated); the channel the configuration changes
// shows in the pass that changed it; an inventory the backend refused has no
// time; a host without firmware tables has its own condition, not a failing
// module; the backend's clock is measured.
TEST_F(LastPass, SummaryClaimsOnlyWhatHappened) {
  auto now = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  };
  auto metric_line = [&](const std::string& line) { return HasLine(Metrics(), line); };

  // Not enrolled; neither the backend nor the update endpoint answers.
  Routes(false, Json::array());
  box_.env["TOVAK_TEST_BACKEND_URL"] = "https://127.0.0.1:9";
  box_.env["TOVAK_TEST_UPDATE_URL"] = "https://127.0.0.1:9";
  ASSERT_EQ(box_.Run({}).status, 0);
  Json s = Summary();
  EXPECT_EQ(s["exit_status"], 0);
  EXPECT_EQ(s["outcome"], (Json{{"succeeded", false}, {"reason", "backend_unreachable"}, {"backend_reached", false}}));
  EXPECT_EQ(s["last_successful_pass"], "");
  EXPECT_EQ(s["inventory_last_submitted"], "");
  EXPECT_TRUE(fs::exists(box_.Host("/opt/tovakagent/etc/startup/.startup_state")));  // the back-dated schedule
  EXPECT_EQ(s["enrolment_waiting_since"], s["end"]);
  EXPECT_EQ(s["update_check"]["last"], "failed");
  EXPECT_EQ(s["update_check"]["failing_since"], s["end"]);
  EXPECT_NE(s["update_check"]["error"], "");
  EXPECT_EQ(s["certificate_renewal"]["last"], "not run");
  EXPECT_EQ(s["clock"]["measured"], false);
  EXPECT_EQ(s["counters"]["consecutive_failed_passes"], 1);
  EXPECT_TRUE(metric_line("tovakagent_last_successful_pass_timestamp_seconds 0")) << Metrics();
  EXPECT_TRUE(metric_line(R"(tovakagent_passes_total{outcome="failure",reason="backend_unreachable"} 1)")) << Metrics();
  EXPECT_EQ(Metrics().find("tovakagent_inventory_last_submitted"), std::string::npos);
  EXPECT_EQ(Metrics().find("tovakagent_clock_offset_seconds"), std::string::npos);
  const Json waiting_since = s["enrolment_waiting_since"];

  // Enabled and answered: the configuration moves the machine to "stable"
  // and the backend refuses the inventory.
  box_.env["TOVAK_TEST_BACKEND_URL"] = backend_.url();
  box_.env["TOVAK_TEST_UPDATE_URL"] = backend_.url();
  Routes(true, Json::array({Module("winrm")}), 200, 200, 200, "stable", 500);
  int64_t before = now();
  ASSERT_EQ(box_.Run({}).status, 0);
  s = Summary();
  EXPECT_EQ(s["outcome"], (Json{{"succeeded", true}, {"reason", "ok"}, {"backend_reached", true}}));
  EXPECT_EQ(s["last_successful_pass"], s["end"]);
  EXPECT_EQ(s["program"]["channel"], "stable");
  EXPECT_EQ(s["inventory_last_submitted"], "");
  EXPECT_EQ(s["enrolment_waiting_since"], "");
  EXPECT_EQ(s["update_check"], (Json{{"last", "ok"}, {"error", ""}, {"failing_since", ""}}));
  EXPECT_EQ(s["certificate_renewal"]["last"], "ok");
  EXPECT_EQ(s["clock"]["measured"], true);
  EXPECT_LE(std::abs(s["clock"]["offset_seconds"].get<int64_t>()), 5);
  EXPECT_EQ(s["counters"]["passes"]["ok"], 1);
  EXPECT_EQ(s["counters"]["passes"]["backend_unreachable"], 1);
  EXPECT_EQ(s["counters"]["consecutive_failed_passes"], 0);
  // The digest is that of the configuration as the agent log shows it.
  std::string logged;
  for (const auto& m : Messages(box_.LogLines())) {
    if (m.starts_with("Agent configuration: ")) logged = m.substr(std::string("Agent configuration: ").size());
  }
  ASSERT_NE(logged, "");
  ProcessResult digest = RunProcess({"/usr/bin/sha256sum"}, {}, logged);
  EXPECT_EQ(s["agent_config_digest"], digest.out.substr(0, 64));
  std::string metrics = Metrics();
  EXPECT_NE(metrics.find(R"(tovakagent_build_info{version="1.15.5-beta.1",channel="stable",)"), std::string::npos) << metrics;
  EXPECT_TRUE(HasLine(metrics, "tovakagent_agent_config_info{digest=\"" + digest.out.substr(0, 64) + "\"} 1")) << metrics;
  EXPECT_NE(metrics.find("\ntovakagent_clock_offset_seconds "), std::string::npos) << metrics;
  EXPECT_NE(metrics.find("\n" R"(tovakagent_module_duration_seconds{module="winrm",type="I"} )"), std::string::npos)
      << metrics;
  EXPECT_NE(waiting_since, "");

  // The next inventory goes through (its schedule made due): its time is this pass's.
  Routes(true, Json::array({Module("winrm")}), 200, 200, 200, "stable", 200);
  WriteAll(box_.Host("/opt/tovakagent/etc/startup/.startup_state"),
           R"({"LastStartupSubmit":1000,"Software":"","IP":"","KB":"","Roles":""})");
  ASSERT_EQ(box_.Run({}).status, 0);
  s = Summary();
  const Json sent = s["inventory_last_submitted"];
  EXPECT_GE(sent.get<std::string>(), s["start"].get<std::string>());
  EXPECT_LE(sent.get<std::string>(), s["end"].get<std::string>());
  EXPECT_GE(SampleValue(Metrics(), "tovakagent_inventory_last_submitted_timestamp_seconds"), before);

  // A backend whose clock is two hours behind this machine's.
  {
    char date[64];
    std::time_t behind = static_cast<std::time_t>(now() - 7200);
    std::tm tm{};
    std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", ::gmtime_r(&behind, &tm));
    Routes(true, Json::array({Module("winrm")}), 200, 200, 200, "stable", 200, Json{{"Date", date}});
    ASSERT_EQ(box_.Run({}).status, 0);
    const int64_t offset = Summary()["clock"]["offset_seconds"].get<int64_t>();
    EXPECT_GE(offset, 7200);
    EXPECT_LE(offset, 7205);
    EXPECT_EQ(SampleValue(Metrics(), "tovakagent_clock_offset_seconds"), offset);
    // A Date that is no HTTP date is no reading: the last one stays, with its time.
    const Json measured_at = Summary()["clock"]["measured_at"];
    Routes(true, Json::array({Module("winrm")}), 200, 200, 200, "stable", 200, Json{{"Date", "yesterday"}});
    ASSERT_EQ(box_.Run({}).status, 0);
    EXPECT_EQ(Summary()["clock"]["offset_seconds"], offset);
    EXPECT_EQ(Summary()["clock"]["measured_at"], measured_at);
    Routes(true, Json::array({Module("winrm")}), 200, 200, 200, "stable", 200);
  }

  // Firmware tables: none (dmidecode says so on standard output and grep
  // finds no System Information), then a dmidecode that warns.
  struct Host {
    std::string name;
    std::map<std::string, std::string> env;
    std::string condition;
  };
  const Host hosts[] = {
      {"no firmware tables", {{"FAKE_DMIDECODE_OUTPUT", "# dmidecode 3.4\n# No SMBIOS nor DMI entry point found, sorry.\n"}},
       "dmidecode finds no system information"},
      {"dmidecode warns", {{"FAKE_DMIDECODE_STDERR", "/dev/mem: Operation not permitted"}}, ""},
      // What the shell says for a dmidecode that is not installed: another fault.
      {"dmidecode missing",
       {{"FAKE_DMIDECODE_OUTPUT", ""}, {"FAKE_DMIDECODE_STDERR", "/bin/bash: line 1: dmidecode: command not found"},
        {"FAKE_DMIDECODE_STATUS", "127"}},
       ""},
  };
  int failing_row = 0;  // passes in a row whose startup line failed
  // The schedule's interval is 0 minutes: any pass a second after the last
  // submission sends again, so the passes above may have.
  const Json last_sent = Summary()["inventory_last_submitted"];
  EXPECT_NE(last_sent, "");
  for (const Host& h : hosts) {
    SCOPED_TRACE(h.name);
    failing_row = h.condition.empty() ? failing_row + 1 : 0;
    for (const auto& [k, v] : h.env) box_.env[k] = v;
    ASSERT_EQ(box_.Run({}).status, 0);
    for (const auto& [k, v] : h.env) box_.env.erase(k);
    s = Summary();
    const Json& startup = s["report"]["lines"][0];
    EXPECT_EQ(startup["name"], "startup");
    EXPECT_EQ(startup["exit_code"], 6) << startup;
    EXPECT_EQ(startup["condition"], h.condition);
    EXPECT_EQ(startup["failed"], h.condition.empty());
    EXPECT_EQ(s["inventory_condition"], h.condition);
    EXPECT_EQ(s["inventory_last_submitted"], last_sent);  // nothing sent, the last one kept
    metrics = Metrics();
    EXPECT_TRUE(HasLine(metrics, std::string(R"(tovakagent_module_failed{module="startup",type="I"} )") +
                                     (h.condition.empty() ? "1" : "0")))
        << metrics;
    EXPECT_EQ(HasLine(metrics, R"(tovakagent_inventory_condition{cause="dmidecode finds no system information"} 1)"),
              !h.condition.empty())
        << metrics;
    EXPECT_TRUE(HasLine(metrics, R"(tovakagent_module_consecutive_failures{module="startup",type="I"} )" +
                                     std::to_string(failing_row)))
        << metrics;
  }
}

// A pass stopped at its time limit (here: queued behind a lock that is never
// released) says so in both files, with the last known module lines and the
// last success of the pass before.
TEST_F(LastPass, PassLimitIsShownAsAPassThatDidNotComplete) {
  Routes(true, Json::array({Module("hello-world")}), 404);
  ASSERT_EQ(box_.Run({}).status, 0);
  const Json before = Summary();
  ASSERT_EQ(before["completed"], true);

  ProcessResult r = box_.RunIntoPassLimit();
  ASSERT_NE(r.status, 0) << r.err;
  ASSERT_NE(r.err.find("Pass time limit of 3s reached"), std::string::npos) << r.err;

  Json s = Summary();
  EXPECT_EQ(s["completed"], false);
  EXPECT_EQ(s["ended"], "pass limit");
  EXPECT_EQ(s["exit_status"], r.status);
  EXPECT_EQ(s["execution_uuid"], box_.LogLines().back()["execution_uuid"]);
  EXPECT_NE(s["execution_uuid"], before["execution_uuid"]);
  EXPECT_EQ(s["machine_id"], "m-1");
  EXPECT_EQ(s["report"]["sent"], false);
  EXPECT_EQ(s["report"]["lines"], before["report"]["lines"]);
  EXPECT_EQ(s["last_successful_pass"], before["end"]);
  EXPECT_EQ(s["program"]["md5"], os::HashFileMD5(box_.ProgramPath()).value);

  const std::string metrics = Metrics();
  const std::vector<std::string> want = {"tovakagent_last_pass_completed 0",
                                         "tovakagent_last_pass_exit_status " + std::to_string(r.status),
                                         R"(tovakagent_module_failed{module="hello-world",type="I"} 1)"};
  for (const std::string& line : want) {
    EXPECT_TRUE(HasLine(metrics, line)) << line << "\n" << metrics;
  }
  EXPECT_EQ(metrics.find("tovakagent_last_pass_report_accepted"), std::string::npos) << metrics;
  ProcessResult check = RunProcess({"/usr/bin/promtool", "check", "metrics"}, {}, metrics);
  EXPECT_EQ(check.status, 0) << check.out << check.err;
}

// The metrics file of a real pass as promtool's input series of `instance`,
// scraped every 5 minutes for 200 minutes while the machine goes on like
// this pass. Times count from this pass's end, which is 0; a time equal to
// it moves on with the scrapes (the next passes end as well), except the last
// success of a pass that failed.
std::string InputSeries(const std::string& metrics, const std::string& instance, bool succeeded) {
  int64_t end = 0;
  std::vector<std::pair<std::string, std::string>> samples;  // series, value
  std::istringstream lines(metrics);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    size_t space = line.rfind(' ');
    std::string series = line.substr(0, space), value = line.substr(space + 1);
    size_t brace = series.find('{');
    series = brace == std::string::npos ? series + "{instance=\"" + instance + "\"}"
                                        : series.substr(0, series.size() - 1) + ",instance=\"" + instance + "\"}";
    if (series.starts_with("tovakagent_last_pass_end_timestamp_seconds{")) end = std::stoll(value);
    samples.emplace_back(series, value);
  }
  std::string out;
  for (const auto& [series, value] : samples) {
    std::string values = value + "x40";
    if (series.find("_timestamp_seconds{") != std::string::npos) {
      int64_t at = std::stoll(value) - end;
      bool moves = at == 0 && (succeeded || !series.starts_with("tovakagent_last_successful_pass_"));
      values = std::to_string(at) + (moves ? "+300x40" : "x40");
    }
    // Single quotes around the series: its label values hold double quotes.
    out += "      - series: '" + series + "'\n        values: '" + values + "'\n";
  }
  return out;
}

// The packaged alerts, fed the series real passes wrote: a healthy machine
// running all six modules raises none; a failing module, a failed
// configuration fetch, a rejected report and the pass limit, each in three
// passes in a row, raise theirs (three hours on, as if every pass went so).
TEST_F(LastPass, PackagedAlertsOnTheSeriesOfRealPasses) {
  struct Situation {
    std::string instance;
    int hello_status, report_status, conf_status;
    bool pass_limit;
    std::string alert;  // "" none
  };
  const Situation situations[] = {
      {"healthy", 200, 200, 200, false, ""},
      {"failing", 404, 200, 200, false, "TovakAgentModuleFailing"},
      {"fetch", 200, 200, 500, false, "TovakAgentNoSuccessfulPass"},
      {"rejected", 200, 500, 200, false, "TovakAgentNoSuccessfulPass"},
      {"limit", 200, 200, 200, true, "TovakAgentNoSuccessfulPass"},
  };
  const std::vector<std::string> alerts = {
      "TovakAgentNoRecentPass",       "TovakAgentNoSuccessfulPass",    "TovakAgentPassesFailingOften",
      "TovakAgentModuleFailing",      "TovakAgentCertificateExpiring", "TovakAgentCertificateExpired",
      "TovakAgentCertificateRenewalFailing", "TovakAgentUpdateCheckFailing", "TovakAgentRolledBack",
      "TovakAgentUpdateNotInstalled", "TovakAgentUpdateRefused",       "TovakAgentReleaseChannelBehind",
      "TovakAgentNotEnrolled",        "TovakAgentClockSkew",           "TovakAgentInventoryNotCollected",
      "TovakAgentMetricsUnreadable"};
  std::string series;
  std::map<std::string, std::string> expected;  // alert name: its exp_alerts entries
  for (const Situation& c : situations) {
    SCOPED_TRACE(c.instance);
    fs::remove(box_.Host("/opt/tovakagent/etc/last_pass.json"));
    Routes(true, AllSixModules());
    ASSERT_EQ(box_.Run({}).status, 0);
    ASSERT_EQ(Summary()["last_successful_pass"], Summary()["end"]);
    ASSERT_EQ(Summary()["report"]["lines"][0]["failed"], false) << Summary()["report"]["lines"][0];
    // Three passes the same way: what each alert waits for.
    if (c.instance != "healthy") {
      Routes(true, AllSixModules(), c.hello_status, c.report_status, c.conf_status);
      for (int i = 0; i < 3; ++i) {
        if (c.pass_limit) {
          box_.RunIntoPassLimit();
          box_.env.erase("TOVAK_TEST_TIME_SCALE");
        } else {
          box_.Run({});
        }
      }
    }
    const Json s = Summary();
    const bool succeeded = s["last_successful_pass"] == s["end"] && s["completed"] == true && s["exit_status"] == 0;
    EXPECT_EQ(succeeded, c.alert != "TovakAgentNoSuccessfulPass") << s;
    EXPECT_EQ(s["outcome"]["succeeded"], succeeded) << s;
    series += InputSeries(Metrics(), c.instance, succeeded);
    const std::string labels = "instance: " + c.instance + ", machine_id: m-1";
    if (c.alert == "TovakAgentModuleFailing") {
      expected[c.alert] += "          - exp_labels: {severity: warning, " + labels + ", module: hello-world, type: I}\n"
                           "            exp_annotations:\n"
                           "              summary: \"Module hello-world failed on " + c.instance + " (machine m-1)\"\n"
                           "              description: \"The hello-world line (type I) failed in 3 passes in a row; "
                           "its exit code and error are in report.lines of /opt/tovakagent/etc/last_pass.json; the "
                           "manual lists each module's exit codes.\"\n";
    } else if (c.alert == "TovakAgentNoSuccessfulPass") {
      EXPECT_EQ(SampleValue(Metrics(), "tovakagent_consecutive_failed_passes"), 3);
      expected[c.alert] += "          - exp_labels: {severity: warning, " + labels + "}\n"
                           "            exp_annotations:\n"
                           "              summary: \"3 agent passes in a row failed on " + c.instance + " (machine m-1)\"\n"
                           "              description: \"tovakagent_passes_total says why each failed (reason label); "
                           "outcome, exit_status, ended, report.core_code and report.core_error in "
                           "/opt/tovakagent/etc/last_pass.json say how the last one ended; read its "
                           "execution_uuid's lines in the agent log.\"\n";
    }
  }
  std::string test = "rule_files:\n  - " + SourceDir() + "/packaging/prometheus/tovakagent-alerts.yml\n"
                     "evaluation_interval: 1m\ntests:\n  - interval: 5m\n    input_series:\n" + series +
                     "    alert_rule_test:\n";
  for (const auto& alert : alerts) {
    test += "      - eval_time: 3h\n        alertname: " + alert + "\n        exp_alerts:" +
            (expected.count(alert) ? "\n" + expected[alert] : " []\n");
  }
  const std::string path = box_.Host("/alerts_test.yml");
  WriteAll(path, test);
  ProcessResult r = RunProcess({"/usr/bin/promtool", "test", "rules", path}, {});
  EXPECT_EQ(r.status, 0) << r.out << r.err << test;
}

// Files that cannot be written cost a warning each pass; the pass, its report
// and its exit status are those of a pass that wrote them.
TEST_F(LastPass, UnwritableFilesCostAWarningOnly) {
  Routes(true, Json::array({Module("winrm")}));
  // A directory in the file's place makes the write fail even for root, whom permission bits would
  // not stop.
  fs::create_directory(box_.Host("/opt/tovakagent/etc/last_pass.json"));
  fs::create_directory(MetricsPath());
  ProcessResult r = box_.Run({});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Reports(), 1u);
  auto lines = box_.LogLines();
  auto messages = Messages(lines);
  // The summary is written after "Cacao", when the exit status is known.
  ASSERT_GE(messages.size(), 2u);
  // Second from last, because the warning follows it. The size check above keeps the unsigned
  // subtraction from wrapping around.
  EXPECT_EQ(messages[messages.size() - 2], "Cacao");
  size_t warnings = 0;
  for (const auto& l : lines) {
    if (l.value("msg", "").starts_with("Error writing the last-pass summary: ")) {
      ++warnings;
      EXPECT_EQ(l["level"], "warning");
      EXPECT_NE(l["msg"].get<std::string>().find("last_pass.json"), std::string::npos) << l;
    }
  }
  // Both paths are blocked, yet one warning is expected for the pass, and it names last_pass.json.
  EXPECT_EQ(warnings, 1u);
  EXPECT_TRUE(fs::is_directory(MetricsPath()));
}

TEST_F(LastPass, RemovalTakesTheMetricsFileWithTheMachine) {
  WriteAll(box_.Host("/usr/lib/systemd/system/tovak-agent-updater.service"), "[Service]\n");
  WriteAll(box_.Host("/usr/lib/systemd/system/tovak-agent-updater.timer"), "[Timer]\n");
  // The package's marker goes too: a removed machine is not one whose metrics vanished.
  const std::string marker = box_.Host(std::string(kTextfileDir) + "/tovakagent-package.prom");
  WriteAll(marker, "tovakagent_package_installed 1\n");
  Routes(false, Json::array());
  ASSERT_EQ(box_.Run({}).status, 0);
  ASSERT_TRUE(fs::exists(MetricsPath()));
  Json routes = Json::array({{{"path", "/agent/agent/m-1/enabled/"}, {"body_json", {{"enabled", false}}}}});
  backend_.SetRoutes(routes);
  ProcessResult r = box_.Run({});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(fs::exists(box_.Host("/opt/tovakagent")));
  EXPECT_FALSE(fs::exists(MetricsPath()));
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_TRUE(fs::is_directory(box_.Host(kTextfileDir)));  // the exporter's directory is not ours
}

TEST_F(LastPass, NodeExporterServesTheAgentsSeries) {
  NodeExporter exporter(box_.Host(kTextfileDir));
  EXPECT_EQ(exporter.Scrape().find("tovakagent_"), std::string::npos);
  Routes(true, Json::array({Module("hello-world")}), 404);
  ASSERT_EQ(box_.Run({}).status, 0);
  std::string scraped = exporter.Scrape();
  for (const std::string line :
       {"tovakagent_last_pass_exit_status 0", "tovakagent_last_pass_report_accepted 1",
        R"(tovakagent_last_pass_module_exit_code{module="hello-world",type="I"} 4)",
        "tovakagent_installer_rollbacks_total 0", R"(tovakagent_module_failed{module="hello-world",type="I"} 1)",
        R"(tovakagent_machine_info{machine_id="m-1"} 1)",
        "node_textfile_scrape_error 0"}) {
    EXPECT_TRUE(HasLine(scraped, line)) << line << "\n" << scraped << exporter.Output();
  }
  EXPECT_TRUE(HasLine(scraped, "# TYPE tovakagent_installer_installs_total counter")) << scraped;
  // The exporter sorts the labels: the libraries sit between channel and version.
  std::regex build_info(R"((^|\n)tovakagent_build_info\{channel="beta",glibc="[0-9.]+",libcurl="[0-9.]+",)"
                        R"(libstdcxx="",nghttp2="[0-9.]+",openssl="[0-9.]+[a-z]*",version="1\.15\.5-beta\.1",)"
                        R"(zlib="[0-9.]+"\} 1\n)");
  EXPECT_TRUE(std::regex_search(scraped, build_info)) << scraped;
}

}  // namespace
}  // namespace tovak::testing
