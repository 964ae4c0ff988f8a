#include "status/last_pass.h"

#include <sys/stat.h>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fresh_root.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "unit/status/status_samples.h"

namespace tovak::status {
namespace {

namespace fs = std::filesystem;
using testing::FileMode;
using testing::ReadAll;
using testing::WriteAll;

bool HasSample(const std::string& metrics, const std::string& line) {
  return ("\n" + metrics).find("\n" + line + "\n") != std::string::npos;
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
  ASSERT_FALSE(RecordRollback({.to_version = "2.0", .to_md5 = "ffffffffffffffffffffffffffffffff"}));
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
                                     "libcurl=\"7.88.1\",nghttp2=\"1.52.0\",zlib=\"1.2.13\","
                                     "glibc=\"2.36-9+deb12u14\",libstdcxx=\"12.2.0-14+deb12u1\"} 1"});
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

  // An inactive machine's pass with status 0 is a success once the backend
  // answered it, and none while the backend cannot be reached.
  PassSummary inactive = EnabledPass();
  inactive.end = kStart + 3600;
  inactive.report_sent = false;
  inactive.report_accepted = false;
  inactive.lines.clear();
  inactive.last_success = 0;
  inactive.backend_reached = false;
  ASSERT_FALSE(WritePassStatus(inactive));
  s = DecodeSummary(Summary()).value;
  EXPECT_EQ(s.last_success, kStart + 2);
  EXPECT_EQ(s.Reason(), kReasonBackendUnreachable);
  EXPECT_EQ(s.counters.consecutive_failed, 4);
  inactive.backend_reached = true;
  inactive.end = kStart + 4500;
  ASSERT_FALSE(WritePassStatus(inactive));
  s = DecodeSummary(Summary()).value;
  EXPECT_EQ(s.last_success, kStart + 4500);
  EXPECT_EQ(s.counters.consecutive_failed, 0);
  // Every pass counted once, by its reason: the first success, the aborted
  // one, the rejected report, the pass limit, unreachable, the last success.
  EXPECT_EQ(s.counters.passes, (std::array<int64_t, 8>{2, 1, 1, 1, 1, 0, 0, 0}));
  EXPECT_EQ(Samples(Metrics(), "tovakagent_passes_total"),
            (std::vector<std::string>{"tovakagent_passes_total{outcome=\"success\",reason=\"ok\"} 2",
                                      "tovakagent_passes_total{outcome=\"failure\",reason=\"backend_unreachable\"} 1",
                                      "tovakagent_passes_total{outcome=\"failure\",reason=\"report_not_accepted\"} 1",
                                      "tovakagent_passes_total{outcome=\"failure\",reason=\"agent_conf_failed\"} 1",
                                      "tovakagent_passes_total{outcome=\"failure\",reason=\"pass_limit\"} 1",
                                      "tovakagent_passes_total{outcome=\"failure\",reason=\"unfinished\"} 0",
                                      "tovakagent_passes_total{outcome=\"failure\",reason=\"aborted\"} 0",
                                      "tovakagent_passes_total{outcome=\"failure\",reason=\"failed\"} 0"}));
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

// The installer's events and an unfinished pass keep the since-times and
// the counters of the summary up to date.
TEST_F(StatusFiles, InstallerEventsKeepSinceTimesAndUnfinishedPassesCount) {
  ASSERT_FALSE(WritePassStatus(EnabledPass()));
  ASSERT_FALSE(RecordRefusal("its MD5 differs"));
  PassSummary s = DecodeSummary(Summary()).value;
  const int64_t since = s.update_pending_since;
  EXPECT_GT(since, kStart);
  EXPECT_EQ(s.update_refused_since, since);
  // A later pass that finds the program still waiting keeps both times.
  PassSummary later = EnabledPass();
  later.update_pending = true;
  ASSERT_FALSE(WritePassStatus(later));
  ASSERT_FALSE(RecordUnfinishedPass("killed KILL"));
  s = DecodeSummary(Summary()).value;
  EXPECT_EQ(s.update_pending_since, since);
  EXPECT_EQ(s.update_refused_since, since);
  EXPECT_EQ(s.counters.passes[kReasonUnfinished], 1);
  EXPECT_EQ(s.counters.passes[kReasonOk], 2);
  EXPECT_EQ(s.counters.consecutive_failed, 1);
  EXPECT_TRUE(HasSample(Metrics(), "tovakagent_passes_total{outcome=\"failure\",reason=\"unfinished\"} 1"));
  EXPECT_TRUE(HasSample(Metrics(), "tovakagent_update_pending_since_timestamp_seconds " + std::to_string(since)));
  ASSERT_FALSE(RecordInstall("2.0", "ffffffffffffffffffffffffffffffff"));
  s = DecodeSummary(Summary()).value;
  EXPECT_EQ(s.update_pending_since, 0);
  EXPECT_EQ(s.update_refused_since, 0);
  EXPECT_EQ(s.counters.consecutive_failed, 1);  // an install is no pass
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

TEST_F(StatusFiles, RemovalTakesTheMetricsFileAndThePackagesMarker) {
  ASSERT_FALSE(WriteStatus(EnabledPass()));
  ASSERT_TRUE(fs::exists(MetricsPath()));
  WriteAll(PackageMarkerPath(), "tovakagent_package_installed 1\n");
  WriteAll(TextfileDir() + "/other.prom", "other 1\n");
  EXPECT_FALSE(RemoveMetrics());
  EXPECT_FALSE(fs::exists(MetricsPath()));
  EXPECT_FALSE(fs::exists(PackageMarkerPath()));
  EXPECT_EQ(ReadAll(TextfileDir() + "/other.prom"), "other 1\n");
  EXPECT_FALSE(RemoveMetrics());  // nothing left is no failure
}

}  // namespace
}  // namespace tovak::status
