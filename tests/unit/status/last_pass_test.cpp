/*
 * Checks how the facts of one pass, held in a PassSummary, become a JSON summary and a metrics
 * text in Prometheus format, and how both reach the disk. The first tests work on text alone:
 * DecodeSummary must undo EncodeSummary, and RenderMetrics leaves out what the pass did not know.
 * The StatusFiles tests run under a temporary root, where WriteStatus writes both files and the
 * installer's calls change the stored summary between passes. The installer's counters also live
 * in a file of their own, so they survive the loss of the summary.
 */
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

// The full pass that the other tests copy and then change. The expected texts below are built on
// these values, so a change here has to be made there too.
PassSummary EnabledPass() {
  PassSummary s;
  s.machine_id = "m-1";
  s.enabled = true;
  s.start = kStart;
  s.end = kStart + 2;
  // Kept apart from start and end, which count whole seconds: those differ by 2, while the
  // duration metric shows 2.345.
  s.duration_ms = 2345;
  s.exit_status = 0;
  s.report_sent = true;
  s.report_accepted = true;
  s.lines = {{"startup", "I", 0, ""}, {"hello-world", "I", 4, "fetch <failed> & \"gone\""}, {"winrm", "U", 0, ""}};
  s.certificate_not_after = kStart + 86400;
  s.inventory_last_submitted = kStart - 60;
  s.program_version = "1.15.5-beta.1";
  s.program_md5 = "0123456789abcdef0123456789abcdef";
  s.update_channel = "beta";
  return s;
}

// Each line is expected to end in a newline, as RenderMetrics writes them: "a\nb\n" gives "a" and
// "b", with no empty entry at the end.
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
            R"({"machine_id":"m-1","enabled":true,"start":"2026-01-02T03:04:05Z","end":"2026-01-02T03:04:07Z",)"
            R"("duration_ms":2345,"exit_status":0,"report":{"sent":true,"accepted":true,"core_code":0,"core_error":"",)"
            R"("lines":[{"name":"startup","type":"I","exit_code":0,"error":""},)"
            R"({"name":"hello-world","type":"I","exit_code":4,"error":"fetch \u003cfailed\u003e \u0026 \"gone\""},)"
            R"({"name":"winrm","type":"U","exit_code":0,"error":""}]},)"
            R"("certificate_not_after":"2026-01-03T03:04:05Z","inventory_last_submitted":"2026-01-02T03:03:05Z",)"
            R"("program":{"version":"1.15.5-beta.1","md5":"0123456789abcdef0123456789abcdef","channel":"beta"},)"
            R"("update":{"pending":false,"refused":""},)"
            R"("installer":{"installs":0,"rollbacks":0,"last_install":"","last_rollback":""}})");
  // Unknown facts are empty texts, never left out.
  EXPECT_EQ(EncodeSummary(PassSummary{}),
            R"({"machine_id":"","enabled":false,"start":"","end":"","duration_ms":0,"exit_status":0,)"
            R"("report":{"sent":false,"accepted":false,"core_code":0,"core_error":"","lines":[]},)"
            R"("certificate_not_after":"","inventory_last_submitted":"",)"
            R"("program":{"version":"","md5":"","channel":""},"update":{"pending":false,"refused":""},)"
            R"("installer":{"installs":0,"rollbacks":0,"last_install":"","last_rollback":""}})");
}

TEST(LastPassSummary, DecodesWhatItEncodesAndRejectsBadTimes) {
  PassSummary s = EnabledPass();
  s.update_pending = true;
  // refused is a field of installer here, but in the JSON it stands under "update", next to
  // pending.
  s.installer = {3, 1, kStart - 100, kStart - 50, "its MD5 differs"};
  auto [decoded, err] = DecodeSummary(EncodeSummary(s));
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(decoded, s);

  // A text that is no time, a number where a time belongs, a wrong type deep inside a report line,
  // and an empty text that is no JSON at all.
  for (const char* bad : {R"({"start":"yesterday"})", R"({"end":12})", R"({"report":{"lines":[{"exit_code":"x"}]}})", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(DecodeSummary(bad).error);
  }
}

// Fixes the order of the families, their help texts and the number formats. Counters and flags at
// zero are still written, and the report's lines become one labelled series each, in report order.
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
            "# HELP tovakagent_machine_enabled 1 when the machine was enabled at the end of the last pass.\n"
            "# TYPE tovakagent_machine_enabled gauge\n"
            "tovakagent_machine_enabled 1\n"
            "# HELP tovakagent_last_pass_core_code Core code of the last execution report (0 success).\n"
            "# TYPE tovakagent_last_pass_core_code gauge\n"
            "tovakagent_last_pass_core_code 0\n"
            "# HELP tovakagent_last_pass_report_accepted 1 when the backend accepted the last execution report.\n"
            "# TYPE tovakagent_last_pass_report_accepted gauge\n"
            "tovakagent_last_pass_report_accepted 1\n"
            "# HELP tovakagent_last_pass_module_exit_code Exit code of each line of the last execution report "
            "(0 success; type I install or run, U uninstall).\n"
            "# TYPE tovakagent_last_pass_module_exit_code gauge\n"
            "tovakagent_last_pass_module_exit_code{module=\"startup\",type=\"I\"} 0\n"
            "tovakagent_last_pass_module_exit_code{module=\"hello-world\",type=\"I\"} 4\n"
            "tovakagent_last_pass_module_exit_code{module=\"winrm\",type=\"U\"} 0\n"
            "# HELP tovakagent_certificate_not_after_timestamp_seconds When the machine certificate expires, in Unix time.\n"
            "# TYPE tovakagent_certificate_not_after_timestamp_seconds gauge\n"
            "tovakagent_certificate_not_after_timestamp_seconds 1767409445\n"
            "# HELP tovakagent_inventory_last_submitted_timestamp_seconds When the inventory was last sent to the "
            "backend, in Unix time.\n"
            "# TYPE tovakagent_inventory_last_submitted_timestamp_seconds gauge\n"
            "tovakagent_inventory_last_submitted_timestamp_seconds 1767322985\n"
            "# HELP tovakagent_build_info The running agent program: version and update channel.\n"
            "# TYPE tovakagent_build_info gauge\n"
            "tovakagent_build_info{version=\"1.15.5-beta.1\",channel=\"beta\"} 1\n"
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
    // An empty list asks for more than no samples: the family's TYPE line has to be absent too.
    std::vector<std::string> samples;
  };
  PassSummary rejected = EnabledPass();
  rejected.exit_status = 1;
  rejected.report_accepted = false;
  rejected.core_code = 5;
  // Nothing was sent, so the families about the report vanish. enabled is known and stays, as a 0.
  PassSummary inactive = EnabledPass();
  inactive.enabled = false;
  inactive.report_sent = false;
  inactive.lines.clear();
  // Zero stands for an unknown time; written out, it would read as a certificate that expired in
  // 1970.
  inactive.certificate_not_after = 0;
  inactive.inventory_last_submitted = 0;
  // Its end time is zero and so left out, while the build info still appears, with an empty
  // channel.
  PassSummary installer_only;  // the installer wrote before any pass
  installer_only.installer.installs = 2;
  installer_only.program_version = "2.0";
  PassSummary odd = EnabledPass();
  // A quote, a backslash and a newline are the characters the format wants escaped in a label
  // value; left raw, the newline would break the sample in two.
  odd.update_channel = "a\"b\\c\nd";
  // Two lines share module and type, and a series may appear only once in the text: one remains,
  // with the code 2, not the 0. The U line has another type and keeps its own series.
  odd.lines = {{"pmd", "I", 2, ""}, {"pmd", "I", 0, ""}, {"pmd", "U", 0, ""}};
  odd.update_pending = true;
  odd.installer.refused = "its MD5 differs";
  // Below 100 milliseconds the fraction needs its leading zeros: 7 ms is 0.007 seconds, not 0.7.
  odd.duration_ms = 7;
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
      {"installer only", installer_only, "tovakagent_build_info", {"tovakagent_build_info{version=\"2.0\",channel=\"\"} 1"}},
      {"escaped label", odd, "tovakagent_build_info",
       {"tovakagent_build_info{version=\"1.15.5-beta.1\",channel=\"a\\\"b\\\\c\\nd\"} 1"}},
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
  // Label values have to be valid UTF-8, so RenderMetrics may not pass this lone byte on as it is.
  odd.lines.push_back({"caf\xc3", "I", 1, ""});  // a name cut inside a character
  for (const PassSummary& s : {EnabledPass(), PassSummary{}, odd}) {
    testing::ProcessResult r = testing::RunProcess({"/usr/bin/promtool", "check", "metrics"}, {}, RenderMetrics(s));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // Any remark promtool prints fails the test too, not just a status other than 0.
    EXPECT_EQ(r.out + r.err, "");
  }
}

// Each test gets a root of its own with the two target directories made in advance. WriteStatus
// does not make the metrics directory itself, so tests that expect metrics need it here.
class StatusFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_.Join("/opt/tovakagent/etc"));
    fs::create_directories(root_.Join("/var/lib/prometheus/node-exporter"));
  }
  std::string Summary() const { return ReadAll(SummaryPath()); }
  std::string Metrics() const { return ReadAll(MetricsPath()); }

  // Built before SetUp runs and kept for the whole test, so that SummaryPath() and MetricsPath()
  // lead into it and not to the real system.
  testing::FreshRoot root_;
};

TEST_F(StatusFiles, PassWritesBothFilesUnderTheRoot) {
  EXPECT_EQ(SummaryPath(), root_.Join("/opt/tovakagent/etc/last_pass.json"));
  EXPECT_EQ(MetricsPath(), root_.Join("/var/lib/prometheus/node-exporter/tovakagent.prom"));
  // The service's umask: the exporter, a user of its own, must still read the metrics.
  mode_t old = ::umask(027);
  // The umask is set back before the first ASSERT, which could otherwise leave the test with the
  // changed one in force for those after it.
  base::Error err = WriteStatus(EnabledPass());
  ::umask(old);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(Summary(), EncodeSummary(EnabledPass()));
  EXPECT_EQ(Metrics(), RenderMetrics(EnabledPass()));
  // With umask 027 a file created as 0644 would end up 0640, so the mode has to be set in spite of
  // the umask.
  EXPECT_EQ(FileMode(MetricsPath()), 0644u);
  // Nothing but the two files: the temporary ones are renamed away.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_.Join("/var/lib/prometheus/node-exporter")), {}), 1);
}

TEST_F(StatusFiles, NoTextfileDirectoryNoMetricsAndNoFailure) {
  fs::remove(root_.Join("/var/lib/prometheus/node-exporter"));
  // An empty base::Error is false, so this expects success: the missing directory is no failure,
  // and it is not created either.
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
  // A rename cannot put a file in the place of a directory, so only the summary fails; the metrics
  // must still show the later pass.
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
  // Only the metrics fail this time; the summary already holds the later pass, with exit status 1.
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
  // The version and MD5 given are those of the program gone back to, which is why want below names
  // 2.0 and not 2.1.
  ASSERT_FALSE(RecordRollback("2.0", "ffffffffffffffffffffffffffffffff"));
  auto [s, err] = DecodeSummary(Summary());
  ASSERT_FALSE(err);
  PassSummary want = EnabledPass();
  want.program_version = "2.0";
  want.program_md5 = "ffffffffffffffffffffffffffffffff";
  // The installer's times come from the clock and cannot be known beforehand, so its part is taken
  // over and checked field by field below. The rest must match EnabledPass, which also means that
  // update_pending is false again.
  want.installer = s.installer;
  EXPECT_EQ(s, want);
  EXPECT_EQ(s.installer.installs, 2);
  EXPECT_EQ(s.installer.rollbacks, 1);
  // Equal is allowed, as both calls can fall into the same second.
  EXPECT_GE(s.installer.last_rollback, s.installer.last_install);
  EXPECT_GT(s.installer.last_install, kStart);
  EXPECT_EQ(s.installer.refused, "");
  EXPECT_EQ(Samples(Metrics(), "tovakagent_installer_rollbacks_total"),
            std::vector<std::string>{"tovakagent_installer_rollbacks_total 1"});

  // The counters outlive the summary: the next pass shows them again.
  fs::remove(SummaryPath());
  // The counters come from the installer's own file, while the pass brings its own version, so the
  // build info shows 1.15.5-beta.1 again.
  ASSERT_FALSE(WriteStatus(EnabledPass()));
  EXPECT_EQ(Samples(Metrics(), "tovakagent_installer_installs_total"),
            std::vector<std::string>{"tovakagent_installer_installs_total 2"});
  EXPECT_EQ(Samples(Metrics(), "tovakagent_build_info"),
            std::vector<std::string>{"tovakagent_build_info{version=\"1.15.5-beta.1\",channel=\"beta\"} 1"});
}

TEST_F(StatusFiles, ABrokenCounterFileIsReportedNotReset) {
  // JSON cut off in the middle. Starting again from zero would lose the real counts, so
  // RecordInstall has to fail, name the file and leave it untouched.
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
  // Makes sure there is a file to remove; otherwise the checks below would pass without
  // RemoveMetrics doing anything.
  ASSERT_TRUE(fs::exists(MetricsPath()));
  EXPECT_FALSE(RemoveMetrics());
  EXPECT_FALSE(fs::exists(MetricsPath()));
  EXPECT_FALSE(RemoveMetrics());  // nothing left is no failure
}

}  // namespace
}  // namespace tovak::status
