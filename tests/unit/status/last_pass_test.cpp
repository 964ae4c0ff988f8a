#include "status/last_pass.h"

#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

#include "support/fresh_root.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace tovak::status {
namespace {

namespace fs = std::filesystem;
using testing::FileMode;
using testing::ReadAll;
using testing::WriteAll;

// 2026-01-02T03:04:05Z and friends.
constexpr int64_t kStart = 1767323045;

PassSummary EnabledPass() {
  PassSummary s;
  s.machine_id = "m-1";
  s.enabled = true;
  s.execution_uuid = "6f1c2a9e-8b3d-4e5f-9a0b-1c2d3e4f5a6b";
  s.start = kStart;
  s.end = kStart + 2;
  s.duration_ms = 2345;
  s.exit_status = 0;
  s.report_sent = true;
  s.report_accepted = true;
  s.last_success = kStart + 2;
  s.lines = {{"startup", "I", 0, "", 12, kStart + 2},
             {"hello-world", "I", 4, "fetch <failed> & \"gone\"", 340, kStart + 2},
             {"winrm", "U", 0, "", 0, kStart + 2}};
  s.certificate_not_after = kStart + 86400;
  s.inventory_last_submitted = kStart - 60;
  s.program_version = "1.15.5-beta.1";
  s.program_md5 = "0123456789abcdef0123456789abcdef";
  s.update_channel = "beta";
  s.libraries = {"3.0.15", "7.88.1", "1.52.0", "1.2.13"};
  return s;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// The sample lines (no comments) that start with the metric's name.
std::vector<std::string> Samples(const std::string& metrics, const std::string& name) {
  std::vector<std::string> out;
  for (const auto& l : Lines(metrics)) {
    if (l.starts_with(name + " ") || l.starts_with(name + "{")) out.push_back(l);
  }
  return out;
}

TEST(LastPassSummary, EncodesEveryKeyInItsOrder) {
  EXPECT_EQ(EncodeSummary(EnabledPass()),
            R"({"machine_id":"m-1","enabled":true,"execution_uuid":"6f1c2a9e-8b3d-4e5f-9a0b-1c2d3e4f5a6b",)"
            R"("start":"2026-01-02T03:04:05Z","end":"2026-01-02T03:04:07Z","duration_ms":2345,"exit_status":0,)"
            R"("completed":true,"ended":"exit","last_successful_pass":"2026-01-02T03:04:07Z",)"
            R"("report":{"sent":true,"accepted":true,"core_code":0,"core_error":"",)"
            R"("lines":[{"name":"startup","type":"I","exit_code":0,"failed":false,"error":"","duration_ms":12,)"
            R"("run_at":"2026-01-02T03:04:07Z"},)"
            R"({"name":"hello-world","type":"I","exit_code":4,"failed":true,)"
            R"("error":"fetch \u003cfailed\u003e \u0026 \"gone\"","duration_ms":340,"run_at":"2026-01-02T03:04:07Z"},)"
            R"({"name":"winrm","type":"U","exit_code":0,"failed":false,"error":"","duration_ms":0,)"
            R"("run_at":"2026-01-02T03:04:07Z"}]},)"
            R"("certificate_not_after":"2026-01-03T03:04:05Z","inventory_last_submitted":"2026-01-02T03:03:05Z",)"
            R"("program":{"version":"1.15.5-beta.1","md5":"0123456789abcdef0123456789abcdef","channel":"beta",)"
            R"("libraries":{"openssl":"3.0.15","libcurl":"7.88.1","nghttp2":"1.52.0","zlib":"1.2.13"}},)"
            R"("update":{"pending":false,"refused":""},)"
            R"("installer":{"installs":0,"rollbacks":0,"last_install":"","last_rollback":"",)"
            R"("rollback":{"from":{"version":"","md5":""},"to":{"version":"","md5":""},"why":""}}})");
  // Unknown facts are empty texts, never left out.
  EXPECT_EQ(EncodeSummary(PassSummary{}),
            R"({"machine_id":"","enabled":false,"execution_uuid":"","start":"","end":"","duration_ms":0,"exit_status":0,)"
            R"("completed":true,"ended":"exit","last_successful_pass":"",)"
            R"("report":{"sent":false,"accepted":false,"core_code":0,"core_error":"","lines":[]},)"
            R"("certificate_not_after":"","inventory_last_submitted":"",)"
            R"("program":{"version":"","md5":"","channel":"","libraries":{"openssl":"","libcurl":"","nghttp2":"","zlib":""}},)"
            R"("update":{"pending":false,"refused":""},)"
            R"("installer":{"installs":0,"rollbacks":0,"last_install":"","last_rollback":"",)"
            R"("rollback":{"from":{"version":"","md5":""},"to":{"version":"","md5":""},"why":""}}})");
}

// A line failed by its error text or by its module's own success code.
TEST(LastPassSummary, LineFailedByErrorTextOrTheModulesSuccessCode) {
  struct Case {
    ModuleLine line;
    bool failed;
  };
  const Case cases[] = {
      {{"system-monitor", "I", 1, ""}, false},  // its success
      {{"system-monitor", "I", 0, ""}, true},
      {{"system-monitor", "I", 5, "Error retrieving config from dovelund: 404"}, true},
      {{"system-monitor", "U", 0, ""}, false},
      {{"system-monitor", "U", 1, ""}, true},
      {{"hello-world", "I", 0, ""}, false},
      {{"hello-world", "I", 4, "no answer"}, true},
      {{"marvolin-agent", "I", 1, ""}, true},
      {{"startup", "I", 0, "inventory refused"}, true},  // an error text fails whatever the code
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line.name + " " + c.line.type + " " + std::to_string(c.line.exit_code));
    EXPECT_EQ(LineFailed(c.line), c.failed);
  }
}

TEST(LastPassSummary, DecodesWhatItEncodesAndRejectsBadTimes) {
  PassSummary s = EnabledPass();
  s.update_pending = true;
  s.installer = {3, 1, kStart - 100, kStart - 50, "its MD5 differs", {"2.1", "e1", "2.0", "f0", "killed SEGV"}};
  s.ended = "killed KILL";
  s.exit_status = -1;
  auto [decoded, err] = DecodeSummary(EncodeSummary(s));
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(decoded, s);
  // A summary written before the newer keys reads as a completed pass.
  auto [older, older_err] = DecodeSummary(R"({"exit_status":1,"report":{"lines":[{"name":"pmd","exit_code":2}]}})");
  ASSERT_FALSE(older_err) << older_err.text();
  EXPECT_TRUE(older.Completed());
  EXPECT_EQ(older.lines, (std::vector<ModuleLine>{{"pmd", "", 2, "", 0, 0}}));

  for (const char* bad : {R"({"start":"yesterday"})", R"({"end":12})", R"({"report":{"lines":[{"exit_code":"x"}]}})",
                          R"({"report":{"lines":[{"run_at":"now"}]}})", R"({"program":{"libraries":[]}})",
                          R"({"installer":{"rollback":{"from":{"md5":1}}}})", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(DecodeSummary(bad).error);
  }
}

TEST(LastPassMetrics, EnabledPassGolden) {
  EXPECT_EQ(RenderMetrics(EnabledPass()),
            "# HELP tovakagent_last_pass_start_timestamp_seconds When the last pass started, in Unix time.\n"
            "# TYPE tovakagent_last_pass_start_timestamp_seconds gauge\n"
            "tovakagent_last_pass_start_timestamp_seconds 1767323045\n"
            "# HELP tovakagent_last_pass_end_timestamp_seconds When the last pass ended, in Unix time.\n"
            "# TYPE tovakagent_last_pass_end_timestamp_seconds gauge\n"
            "tovakagent_last_pass_end_timestamp_seconds 1767323047\n"
            "# HELP tovakagent_last_pass_duration_seconds How long the last pass took.\n"
            "# TYPE tovakagent_last_pass_duration_seconds gauge\n"
            "tovakagent_last_pass_duration_seconds 2.345\n"
            "# HELP tovakagent_last_pass_exit_status Exit status of the last pass (0 success).\n"
            "# TYPE tovakagent_last_pass_exit_status gauge\n"
            "tovakagent_last_pass_exit_status 0\n"
            "# HELP tovakagent_last_pass_completed 1 when the agent ended the last pass itself; 0 when it was "
            "stopped (pass limit, signal, timeout).\n"
            "# TYPE tovakagent_last_pass_completed gauge\n"
            "tovakagent_last_pass_completed 1\n"
            "# HELP tovakagent_last_successful_pass_timestamp_seconds When the last successful pass (status 0, "
            "report accepted) ended, in Unix time; 0 never.\n"
            "# TYPE tovakagent_last_successful_pass_timestamp_seconds gauge\n"
            "tovakagent_last_successful_pass_timestamp_seconds 1767323047\n"
            "# HELP tovakagent_machine_enabled 1 when the machine was enabled at the end of the last pass.\n"
            "# TYPE tovakagent_machine_enabled gauge\n"
            "tovakagent_machine_enabled 1\n"
            "# HELP tovakagent_last_pass_core_code Core code of the last execution report (0 success).\n"
            "# TYPE tovakagent_last_pass_core_code gauge\n"
            "tovakagent_last_pass_core_code 0\n"
            "# HELP tovakagent_last_pass_report_accepted 1 when the backend accepted the last execution report.\n"
            "# TYPE tovakagent_last_pass_report_accepted gauge\n"
            "tovakagent_last_pass_report_accepted 1\n"
            "# HELP tovakagent_last_pass_module_exit_code Exit code of each module line of the last report that "
            "reached the modules (type I install or run, U uninstall); what success is depends on the module.\n"
            "# TYPE tovakagent_last_pass_module_exit_code gauge\n"
            "tovakagent_last_pass_module_exit_code{module=\"startup\",type=\"I\"} 0\n"
            "tovakagent_last_pass_module_exit_code{module=\"hello-world\",type=\"I\"} 4\n"
            "tovakagent_last_pass_module_exit_code{module=\"winrm\",type=\"U\"} 0\n"
            "# HELP tovakagent_module_failed 1 when the module line failed: it carries an error text or an exit "
            "code other than its module's success.\n"
            "# TYPE tovakagent_module_failed gauge\n"
            "tovakagent_module_failed{module=\"startup\",type=\"I\"} 0\n"
            "tovakagent_module_failed{module=\"hello-world\",type=\"I\"} 1\n"
            "tovakagent_module_failed{module=\"winrm\",type=\"U\"} 0\n"
            "# HELP tovakagent_module_last_run_timestamp_seconds When the pass that ran the module line ended, in "
            "Unix time.\n"
            "# TYPE tovakagent_module_last_run_timestamp_seconds gauge\n"
            "tovakagent_module_last_run_timestamp_seconds{module=\"startup\",type=\"I\"} 1767323047\n"
            "tovakagent_module_last_run_timestamp_seconds{module=\"hello-world\",type=\"I\"} 1767323047\n"
            "tovakagent_module_last_run_timestamp_seconds{module=\"winrm\",type=\"U\"} 1767323047\n"
            "# HELP tovakagent_certificate_not_after_timestamp_seconds When the machine certificate expires, in Unix time.\n"
            "# TYPE tovakagent_certificate_not_after_timestamp_seconds gauge\n"
            "tovakagent_certificate_not_after_timestamp_seconds 1767409445\n"
            "# HELP tovakagent_inventory_last_submitted_timestamp_seconds When the inventory was last sent to the "
            "backend, in Unix time.\n"
            "# TYPE tovakagent_inventory_last_submitted_timestamp_seconds gauge\n"
            "tovakagent_inventory_last_submitted_timestamp_seconds 1767322985\n"
            "# HELP tovakagent_machine_info The machine id the backend knows this machine by.\n"
            "# TYPE tovakagent_machine_info gauge\n"
            "tovakagent_machine_info{machine_id=\"m-1\"} 1\n"
            "# HELP tovakagent_build_info The running agent program: version, update channel and the libraries it "
            "runs on.\n"
            "# TYPE tovakagent_build_info gauge\n"
            "tovakagent_build_info{version=\"1.15.5-beta.1\",channel=\"beta\",openssl=\"3.0.15\","
            "libcurl=\"7.88.1\",nghttp2=\"1.52.0\",zlib=\"1.2.13\"} 1\n"
            "# HELP tovakagent_update_pending 1 when a downloaded program waits to be installed.\n"
            "# TYPE tovakagent_update_pending gauge\n"
            "tovakagent_update_pending 0\n"
            "# HELP tovakagent_update_refused 1 when the installer refused the waiting program.\n"
            "# TYPE tovakagent_update_refused gauge\n"
            "tovakagent_update_refused 0\n"
            "# HELP tovakagent_installer_installs_total Programs the update installer installed.\n"
            "# TYPE tovakagent_installer_installs_total counter\n"
            "tovakagent_installer_installs_total 0\n"
            "# HELP tovakagent_installer_rollbacks_total Programs the update installer took back.\n"
            "# TYPE tovakagent_installer_rollbacks_total counter\n"
            "tovakagent_installer_rollbacks_total 0\n");
}

// What each kind of pass shows, and what it leaves out rather than invent.
TEST(LastPassMetrics, SeriesFollowWhatThePassKnew) {
  struct Case {
    std::string name;
    PassSummary summary;
    std::string metric;
    std::vector<std::string> samples;
  };
  PassSummary rejected = EnabledPass();
  rejected.exit_status = 1;
  rejected.report_accepted = false;
  rejected.core_code = 5;
  PassSummary inactive = EnabledPass();
  inactive.enabled = false;
  inactive.report_sent = false;
  inactive.lines.clear();
  inactive.certificate_not_after = 0;
  inactive.inventory_last_submitted = 0;
  PassSummary installer_only;  // the installer wrote before any pass
  installer_only.installer.installs = 2;
  installer_only.program_version = "2.0";
  PassSummary odd = EnabledPass();
  odd.update_channel = "a\"b\\c\nd";
  odd.lines = {{"pmd", "I", 2, ""}, {"pmd", "I", 0, ""}, {"pmd", "U", 0, ""}};
  odd.update_pending = true;
  odd.installer.refused = "its MD5 differs";
  odd.duration_ms = 7;
  PassSummary killed = EnabledPass();  // as the installer records it
  killed.ended = "killed KILL";
  killed.exit_status = -1;
  killed.start = 0;
  killed.duration_ms = 0;
  killed.report_sent = false;
  PassSummary stopped = EnabledPass();
  stopped.ended = kEndedAtPassLimit;
  stopped.exit_status = 1;
  stopped.last_success = kStart - 900;
  const std::string libraries = ",openssl=\"3.0.15\",libcurl=\"7.88.1\",nghttp2=\"1.52.0\",zlib=\"1.2.13\"";
  const Case cases[] = {
      {"rejected report", rejected, "tovakagent_last_pass_report_accepted", {"tovakagent_last_pass_report_accepted 0"}},
      {"rejected report", rejected, "tovakagent_last_pass_core_code", {"tovakagent_last_pass_core_code 5"}},
      {"rejected report", rejected, "tovakagent_last_pass_exit_status", {"tovakagent_last_pass_exit_status 1"}},
      {"inactive", inactive, "tovakagent_machine_enabled", {"tovakagent_machine_enabled 0"}},
      {"inactive", inactive, "tovakagent_last_pass_report_accepted", {}},
      {"inactive", inactive, "tovakagent_last_pass_core_code", {}},
      {"inactive", inactive, "tovakagent_last_pass_module_exit_code", {}},
      {"inactive", inactive, "tovakagent_certificate_not_after_timestamp_seconds", {}},
      {"inactive", inactive, "tovakagent_inventory_last_submitted_timestamp_seconds", {}},
      {"installer only", installer_only, "tovakagent_last_pass_end_timestamp_seconds", {}},
      {"installer only", installer_only, "tovakagent_installer_installs_total", {"tovakagent_installer_installs_total 2"}},
      {"installer only", installer_only, "tovakagent_build_info",
       {"tovakagent_build_info{version=\"2.0\",channel=\"\",openssl=\"\",libcurl=\"\",nghttp2=\"\",zlib=\"\"} 1"}},
      {"installer only", installer_only, "tovakagent_machine_info", {}},
      {"installer only", installer_only, "tovakagent_last_successful_pass_timestamp_seconds", {}},
      {"escaped label", odd, "tovakagent_build_info",
       {"tovakagent_build_info{version=\"1.15.5-beta.1\",channel=\"a\\\"b\\\\c\\nd\"" + libraries + "} 1"}},
      {"killed", killed, "tovakagent_last_pass_exit_status", {}},
      {"killed", killed, "tovakagent_last_pass_start_timestamp_seconds", {}},
      {"killed", killed, "tovakagent_last_pass_duration_seconds", {}},
      {"killed", killed, "tovakagent_last_pass_completed", {"tovakagent_last_pass_completed 0"}},
      {"killed", killed, "tovakagent_last_pass_end_timestamp_seconds",
       {"tovakagent_last_pass_end_timestamp_seconds 1767323047"}},
      {"killed", killed, "tovakagent_module_failed",
       {"tovakagent_module_failed{module=\"startup\",type=\"I\"} 0",
        "tovakagent_module_failed{module=\"hello-world\",type=\"I\"} 1",
        "tovakagent_module_failed{module=\"winrm\",type=\"U\"} 0"}},
      {"pass limit", stopped, "tovakagent_last_pass_exit_status", {"tovakagent_last_pass_exit_status 1"}},
      {"pass limit", stopped, "tovakagent_last_pass_completed", {"tovakagent_last_pass_completed 0"}},
      {"pass limit", stopped, "tovakagent_last_successful_pass_timestamp_seconds",
       {"tovakagent_last_successful_pass_timestamp_seconds 1767322145"}},
      {"one series per module and type", odd, "tovakagent_module_failed",
       {"tovakagent_module_failed{module=\"pmd\",type=\"I\"} 1", "tovakagent_module_failed{module=\"pmd\",type=\"U\"} 0"}},
      {"one series per module and type", odd, "tovakagent_last_pass_module_exit_code",
       {"tovakagent_last_pass_module_exit_code{module=\"pmd\",type=\"I\"} 2",
        "tovakagent_last_pass_module_exit_code{module=\"pmd\",type=\"U\"} 0"}},
      {"refused while pending", odd, "tovakagent_update_refused", {"tovakagent_update_refused 1"}},
      {"milliseconds", odd, "tovakagent_last_pass_duration_seconds", {"tovakagent_last_pass_duration_seconds 0.007"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + ": " + c.metric);
    std::string metrics = RenderMetrics(c.summary);
    EXPECT_EQ(Samples(metrics, c.metric), c.samples) << metrics;
    // A family is announced exactly when it has samples.
    EXPECT_EQ(metrics.find("# TYPE " + c.metric + " ") != std::string::npos, !c.samples.empty());
  }
}

// The text format as Prometheus's own checker reads it.
TEST(LastPassMetrics, PromtoolFindsNoProblem) {
  PassSummary odd = EnabledPass();
  odd.update_channel = "a\"b\\c\nd";
  odd.lines.push_back({"caf\xc3", "I", 1, ""});  // a name cut inside a character
  for (const PassSummary& s : {EnabledPass(), PassSummary{}, odd}) {
    testing::ProcessResult r = testing::RunProcess({"/usr/bin/promtool", "check", "metrics"}, {}, RenderMetrics(s));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out + r.err, "");
  }
}

class StatusFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_.Join("/opt/tovakagent/etc"));
    fs::create_directories(root_.Join("/var/lib/prometheus/node-exporter"));
  }
  std::string Summary() const { return ReadAll(SummaryPath()); }
  std::string Metrics() const { return ReadAll(MetricsPath()); }

  testing::FreshRoot root_;
};

TEST_F(StatusFiles, PassWritesBothFilesUnderTheRoot) {
  EXPECT_EQ(SummaryPath(), root_.Join("/opt/tovakagent/etc/last_pass.json"));
  EXPECT_EQ(MetricsPath(), root_.Join("/var/lib/prometheus/node-exporter/tovakagent.prom"));
  // The service's umask: the exporter, a user of its own, must still read the metrics.
  mode_t old = ::umask(027);
  base::Error err = WriteStatus(EnabledPass());
  ::umask(old);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(Summary(), EncodeSummary(EnabledPass()));
  EXPECT_EQ(Metrics(), RenderMetrics(EnabledPass()));
  EXPECT_EQ(FileMode(MetricsPath()), 0644u);
  // Nothing but the two files: the temporary ones are renamed away.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_.Join("/var/lib/prometheus/node-exporter")), {}), 1);
}

TEST_F(StatusFiles, NoTextfileDirectoryNoMetricsAndNoFailure) {
  fs::remove(root_.Join("/var/lib/prometheus/node-exporter"));
  EXPECT_FALSE(WriteStatus(EnabledPass()));
  EXPECT_EQ(Summary(), EncodeSummary(EnabledPass()));
  EXPECT_FALSE(fs::exists(root_.Join("/var/lib/prometheus/node-exporter")));
}

TEST_F(StatusFiles, AFileThatCannotBeWrittenIsReportedAndTheOtherStillWritten) {
  ASSERT_FALSE(WriteStatus(EnabledPass()));
  PassSummary later = EnabledPass();
  later.exit_status = 1;
  // A directory in the summary's place: it cannot be replaced.
  fs::remove(SummaryPath());
  fs::create_directory(SummaryPath());
  base::Error err = WriteStatus(later);
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find(SummaryPath()), std::string::npos) << err.text();
  EXPECT_EQ(Metrics(), RenderMetrics(later));
  // And the other way round: the old summary stays whole.
  fs::remove(SummaryPath());
  ASSERT_FALSE(WriteStatus(EnabledPass()));
  fs::remove(MetricsPath());
  fs::create_directory(MetricsPath());
  EXPECT_TRUE(WriteStatus(later));
  EXPECT_EQ(Summary(), EncodeSummary(later));
}

TEST_F(StatusFiles, InstallerEventsAreCountedAndKeepThePassFacts) {
  ASSERT_FALSE(WriteStatus(EnabledPass()));
  ASSERT_FALSE(RecordRefusal("its MD5 differs"));
  auto [refused, err1] = DecodeSummary(Summary());
  ASSERT_FALSE(err1);
  EXPECT_TRUE(refused.update_pending);
  EXPECT_EQ(refused.installer.refused, "its MD5 differs");

  ASSERT_FALSE(RecordInstall("2.0", "ffffffffffffffffffffffffffffffff"));
  ASSERT_FALSE(RecordInstall("2.1", "eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee"));
  ASSERT_FALSE(RecordRollback("2.0", "ffffffffffffffffffffffffffffffff"));
  auto [s, err] = DecodeSummary(Summary());
  ASSERT_FALSE(err);
  PassSummary want = EnabledPass();
  want.program_version = "2.0";
  want.program_md5 = "ffffffffffffffffffffffffffffffff";
  want.installer = s.installer;
  EXPECT_EQ(s, want);
  EXPECT_EQ(s.installer.installs, 2);
  EXPECT_EQ(s.installer.rollbacks, 1);
  EXPECT_GE(s.installer.last_rollback, s.installer.last_install);
  EXPECT_GT(s.installer.last_install, kStart);
  EXPECT_EQ(s.installer.refused, "");
  EXPECT_EQ(Samples(Metrics(), "tovakagent_installer_rollbacks_total"),
            std::vector<std::string>{"tovakagent_installer_rollbacks_total 1"});

  // The counters outlive the summary: the next pass shows them again.
  fs::remove(SummaryPath());
  ASSERT_FALSE(WriteStatus(EnabledPass()));
  EXPECT_EQ(Samples(Metrics(), "tovakagent_installer_installs_total"),
            std::vector<std::string>{"tovakagent_installer_installs_total 2"});
  EXPECT_EQ(Samples(Metrics(), "tovakagent_build_info"),
            std::vector<std::string>{"tovakagent_build_info{version=\"1.15.5-beta.1\",channel=\"beta\",openssl=\"3.0.15\","
                                     "libcurl=\"7.88.1\",nghttp2=\"1.52.0\",zlib=\"1.2.13\"} 1"});
}

TEST_F(StatusFiles, ARollbackKeepsFromWhichProgramToWhichAndWhy) {
  ASSERT_FALSE(WriteStatus(EnabledPass()));
  const RollbackDetails details{"2.1", "eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee", "2.0", "ffffffffffffffffffffffffffffffff",
                                "its first pass ended with dumped SEGV" + std::string(600, '!')};
  ASSERT_FALSE(RecordRollback(details));
  auto [s, err] = DecodeSummary(Summary());
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(s.program_version, "2.0");
  EXPECT_EQ(s.program_md5, details.to_md5);
  EXPECT_EQ(s.installer.rollbacks, 1);
  EXPECT_EQ(s.installer.rollback.from_version, "2.1");
  EXPECT_EQ(s.installer.rollback.from_md5, details.from_md5);
  EXPECT_EQ(s.installer.rollback.to_version, "2.0");
  EXPECT_EQ(s.installer.rollback.why, details.why.substr(0, 510));  // cut like a report line
  // The details live in the installer's record: a later pass still shows them.
  ASSERT_FALSE(WritePassStatus(EnabledPass()));
  EXPECT_EQ(DecodeSummary(Summary()).value.installer.rollback, s.installer.rollback);
}

// A pass's own summary brings forward what it did not learn again.
TEST_F(StatusFiles, APassKeepsTheLastSuccessAndTheModuleLinesItNeverReached) {
  PassSummary first = EnabledPass();
  for (auto& l : first.lines) l.run_at = 0;  // the pass's end is their time
  ASSERT_FALSE(WritePassStatus(first));
  auto [written, err] = DecodeSummary(Summary());
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(written.last_success, kStart + 2);
  ASSERT_EQ(written.lines.size(), 3u);
  for (const auto& l : written.lines) EXPECT_EQ(l.run_at, kStart + 2) << l.name;

  // A later pass aborted before the modules (configuration not fetched): failed, no lines.
  PassSummary aborted = EnabledPass();
  aborted.start = kStart + 900;
  aborted.end = kStart + 901;
  aborted.exit_status = 1;
  aborted.core_code = 6;
  aborted.last_success = 0;
  aborted.lines.clear();
  ASSERT_FALSE(WritePassStatus(aborted));
  PassSummary s = DecodeSummary(Summary()).value;
  EXPECT_EQ(s.exit_status, 1);
  EXPECT_EQ(s.last_success, kStart + 2);
  EXPECT_EQ(s.lines, written.lines);  // kept, with the time they ran
  EXPECT_EQ(Samples(Metrics(), "tovakagent_module_failed"),
            (std::vector<std::string>{"tovakagent_module_failed{module=\"startup\",type=\"I\"} 0",
                                      "tovakagent_module_failed{module=\"hello-world\",type=\"I\"} 1",
                                      "tovakagent_module_failed{module=\"winrm\",type=\"U\"} 0"}));
  EXPECT_EQ(Samples(Metrics(), "tovakagent_last_successful_pass_timestamp_seconds"),
            std::vector<std::string>{"tovakagent_last_successful_pass_timestamp_seconds 1767323047"});

  // A pass that reaches the modules replaces the lines; a rejected report is no success.
  PassSummary rejected = aborted;
  rejected.end = kStart + 1802;
  rejected.core_code = 0;
  rejected.report_accepted = false;
  rejected.lines = {{"winrm", "I", 0, "", 3, 0}};
  rejected.exit_status = 0;  // even with status 0, the report was not accepted
  ASSERT_FALSE(WritePassStatus(rejected));
  s = DecodeSummary(Summary()).value;
  EXPECT_EQ(s.lines, (std::vector<ModuleLine>{{"winrm", "I", 0, "", 3, kStart + 1802}}));
  EXPECT_EQ(s.last_success, kStart + 2);

  // The pass limit is no success either, whatever the status.
  PassSummary stopped = EnabledPass();
  stopped.end = kStart + 2700;
  stopped.ended = kEndedAtPassLimit;
  stopped.last_success = 0;
  stopped.lines.clear();
  ASSERT_FALSE(WritePassStatus(stopped));
  s = DecodeSummary(Summary()).value;
  EXPECT_EQ(s.last_success, kStart + 2);
  EXPECT_FALSE(s.Completed());

  // An inactive machine's pass with status 0 is a success.
  PassSummary inactive = EnabledPass();
  inactive.end = kStart + 3600;
  inactive.report_sent = false;
  inactive.report_accepted = false;
  inactive.lines.clear();
  inactive.last_success = 0;
  ASSERT_FALSE(WritePassStatus(inactive));
  EXPECT_EQ(DecodeSummary(Summary()).value.last_success, kStart + 3600);
}

TEST_F(StatusFiles, AnUnfinishedPassIsRecordedWithTheLastKnownFacts) {
  ASSERT_FALSE(WriteStatus(EnabledPass()));
  ASSERT_FALSE(RecordUnfinishedPass("killed KILL"));
  auto [s, err] = DecodeSummary(Summary());
  ASSERT_FALSE(err) << err.text();
  EXPECT_FALSE(s.Completed());
  EXPECT_EQ(s.ended, "killed KILL");
  EXPECT_EQ(s.exit_status, -1);
  EXPECT_GT(s.end, kStart + 2);  // now
  EXPECT_EQ(s.start, 0);
  EXPECT_EQ(s.execution_uuid, "");
  EXPECT_FALSE(s.report_sent);
  EXPECT_EQ(s.core_code, 0);
  // Last known: the machine, its certificate, program, modules and last success.
  EXPECT_EQ(s.machine_id, "m-1");
  EXPECT_EQ(s.certificate_not_after, EnabledPass().certificate_not_after);
  EXPECT_EQ(s.program_md5, EnabledPass().program_md5);
  EXPECT_EQ(s.lines, EnabledPass().lines);
  EXPECT_EQ(s.last_success, kStart + 2);
  EXPECT_NE(Summary().find(R"("completed":false,"ended":"killed KILL")"), std::string::npos) << Summary();

  const std::string metrics = Metrics();
  EXPECT_EQ(Samples(metrics, "tovakagent_last_pass_completed"),
            std::vector<std::string>{"tovakagent_last_pass_completed 0"});
  EXPECT_EQ(Samples(metrics, "tovakagent_last_pass_exit_status"), std::vector<std::string>{});
  EXPECT_EQ(Samples(metrics, "tovakagent_last_pass_report_accepted"), std::vector<std::string>{});
  EXPECT_EQ(Samples(metrics, "tovakagent_last_successful_pass_timestamp_seconds"),
            std::vector<std::string>{"tovakagent_last_successful_pass_timestamp_seconds 1767323047"});
  testing::ProcessResult check = testing::RunProcess({"/usr/bin/promtool", "check", "metrics"}, {}, metrics);
  EXPECT_EQ(check.status, 0) << check.out << check.err;

  // With no summary yet, and with no words from the caller, it still says the pass did not complete.
  fs::remove(SummaryPath());
  ASSERT_FALSE(RecordUnfinishedPass(""));
  s = DecodeSummary(Summary()).value;
  EXPECT_EQ(s.ended, "unknown");
  EXPECT_FALSE(s.Completed());
  EXPECT_EQ(s.last_success, 0);
  EXPECT_EQ(Samples(Metrics(), "tovakagent_last_successful_pass_timestamp_seconds"),
            std::vector<std::string>{"tovakagent_last_successful_pass_timestamp_seconds 0"});
}

TEST_F(StatusFiles, ABrokenCounterFileIsReportedNotReset) {
  WriteAll(InstallerRecordPath(), "{\"installs\":");
  base::Error err = RecordInstall("2.0", "ffffffffffffffffffffffffffffffff");
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find(InstallerRecordPath()), std::string::npos) << err.text();
  EXPECT_EQ(ReadAll(InstallerRecordPath()), "{\"installs\":");
  // A pass still writes its summary, with the counters it could not read at zero, and says so.
  EXPECT_TRUE(WriteStatus(EnabledPass()));
  EXPECT_EQ(Summary(), EncodeSummary(EnabledPass()));
}

TEST_F(StatusFiles, RemovalTakesTheMetricsFile) {
  ASSERT_FALSE(WriteStatus(EnabledPass()));
  ASSERT_TRUE(fs::exists(MetricsPath()));
  EXPECT_FALSE(RemoveMetrics());
  EXPECT_FALSE(fs::exists(MetricsPath()));
  EXPECT_FALSE(RemoveMetrics());  // nothing left is no failure
}

}  // namespace
}  // namespace tovak::status
