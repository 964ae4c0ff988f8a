/*
 * Checks the Prometheus text that RenderMetrics makes from a PassSummary, without touching any
 * file. Summaries are built by changing a few fields of EnabledPass or of an empty PassSummary,
 * and are then rendered and compared. One test fixes the complete text for a full pass, a table
 * picks single metrics out of many kinds of pass, and the last test hands the text to promtool.
 * The expected times are literal numbers worked out from kStart, which is 1767323045, so a change
 * to the shared sample pass also changes what is expected here.
 */
#include "status/metrics.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.h"
#include "unit/status/status_samples.h"

namespace tovak::status {
namespace {

// The complete output is compared as one string, so the order of the families, their HELP wording,
// the number format and the final newline all count. A metric that is added, renamed or moved must
// be changed at the same place in the expected text. Families that this pass has no data for, such
// as tovakagent_release and tovakagent_inventory_condition, are absent from it, so the test also
// fails if they appear without cause.
TEST(LastPassMetrics, EnabledPassGolden) {
  PassSummary s = EnabledPass();
  // The position in the array is the reason, in the order in which tovakagent_passes_total lists
  // them below. Here 40 belongs to ok, 1 to backend_unreachable, 2 to report_not_accepted and the
  // 1 at index 5 to unfinished. Reasons with a zero count are still expected as samples, so each
  // counter exists before its first failure.
  s.counters.passes = {40, 1, 2, 0, 0, 1, 0, 0};
  s.counters.consecutive_failed = 0;
  // The two numbers are the total failures and the failures in a row. They differ for hello-world,
  // 3 and 2, so that swapping them would show. These come from the counters and not from the lines
  // of the pass, although both use the same module and type labels.
  s.counters.modules = {{"startup", "I", 0, 0}, {"hello-world", "I", 3, 2}, {"winrm", "U", 0, 0}};
  // The offset is signed: -7205 means that this machine is two hours and five seconds behind the
  // backend, and it must come out with its minus sign. The time in the third field does not appear
  // in the expected text.
  s.clock = {true, -7205, kStart + 2};
  s.agent_config_digest = "5e0f";
  // An hour before the start, so 1767323045 - 3600 gives the 1767319445 expected below. The other
  // since-times stay at zero and are expected as 0 rather than left out.
  s.certificate_renewal.failing_since = kStart - 3600;
  // The duration is expected as 2.345 although end minus start is only 2, so it must come from the
  // pass's own milliseconds and not from the two timestamps. Durations carry exactly three
  // decimals, which is why hello-world shows 0.340 and winrm 0.000.
  EXPECT_EQ(RenderMetrics(s),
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
            "# HELP tovakagent_last_successful_pass_timestamp_seconds When the last successful pass (status 0, the "
            "backend reached and its report accepted) ended, in Unix time; 0 never.\n"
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
            "# HELP tovakagent_module_failed 1 when the module line failed: it carries an error text or an exit code "
            "other than its module's success, and no known host condition explains it.\n"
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
            "# HELP tovakagent_module_duration_seconds How long the module line took in the last pass that ran it.\n"
            "# TYPE tovakagent_module_duration_seconds gauge\n"
            "tovakagent_module_duration_seconds{module=\"startup\",type=\"I\"} 0.012\n"
            "tovakagent_module_duration_seconds{module=\"hello-world\",type=\"I\"} 0.340\n"
            "tovakagent_module_duration_seconds{module=\"winrm\",type=\"U\"} 0.000\n"
            "# HELP tovakagent_module_failures_total Passes in which the module line failed.\n"
            "# TYPE tovakagent_module_failures_total counter\n"
            "tovakagent_module_failures_total{module=\"startup\",type=\"I\"} 0\n"
            "tovakagent_module_failures_total{module=\"hello-world\",type=\"I\"} 3\n"
            "tovakagent_module_failures_total{module=\"winrm\",type=\"U\"} 0\n"
            "# HELP tovakagent_module_consecutive_failures Passes in a row, up to the last pass that reached the "
            "modules, in which the module line failed.\n"
            "# TYPE tovakagent_module_consecutive_failures gauge\n"
            "tovakagent_module_consecutive_failures{module=\"startup\",type=\"I\"} 0\n"
            "tovakagent_module_consecutive_failures{module=\"hello-world\",type=\"I\"} 2\n"
            "tovakagent_module_consecutive_failures{module=\"winrm\",type=\"U\"} 0\n"
            "# HELP tovakagent_certificate_not_after_timestamp_seconds When the machine certificate expires, in Unix "
            "time.\n"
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
            "libcurl=\"7.88.1\",nghttp2=\"1.52.0\",zlib=\"1.2.13\",glibc=\"2.36-9+deb12u14\","
            "libstdcxx=\"12.2.0-14+deb12u1\"} 1\n"
            "# HELP tovakagent_update_pending 1 when a downloaded program waits to be installed.\n"
            "# TYPE tovakagent_update_pending gauge\n"
            "tovakagent_update_pending 0\n"
            "# HELP tovakagent_update_refused 1 when the installer refused the waiting program, or the channel's "
            "program is refused on this machine.\n"
            "# TYPE tovakagent_update_refused gauge\n"
            "tovakagent_update_refused 0\n"
            "# HELP tovakagent_update_rollout_waiting 1 when the channel's release is rolled out to a share of "
            "machines that does not include this one yet.\n"
            "# TYPE tovakagent_update_rollout_waiting gauge\n"
            "tovakagent_update_rollout_waiting 0\n"
            "# HELP tovakagent_update_pending_since_timestamp_seconds Since when the downloaded program has waited, "
            "in Unix time; 0 when none waits.\n"
            "# TYPE tovakagent_update_pending_since_timestamp_seconds gauge\n"
            "tovakagent_update_pending_since_timestamp_seconds 0\n"
            "# HELP tovakagent_update_refused_since_timestamp_seconds Since when the installer has refused the "
            "waiting program, in Unix time; 0 when it has not.\n"
            "# TYPE tovakagent_update_refused_since_timestamp_seconds gauge\n"
            "tovakagent_update_refused_since_timestamp_seconds 0\n"
            "# HELP tovakagent_update_check_failing_since_timestamp_seconds Since when the update check has failed "
            "in every pass that ran it, in Unix time; 0 when it has not.\n"
            "# TYPE tovakagent_update_check_failing_since_timestamp_seconds gauge\n"
            "tovakagent_update_check_failing_since_timestamp_seconds 0\n"
            "# HELP tovakagent_certificate_renewal_failing_since_timestamp_seconds Since when the certificate "
            "renewal has failed in every pass that tried it, in Unix time; 0 when it has not.\n"
            "# TYPE tovakagent_certificate_renewal_failing_since_timestamp_seconds gauge\n"
            "tovakagent_certificate_renewal_failing_since_timestamp_seconds 1767319445\n"
            "# HELP tovakagent_enrolment_waiting_since_timestamp_seconds Since when the passes have ended with the "
            "machine not enabled, in Unix time; 0 when it is enabled.\n"
            "# TYPE tovakagent_enrolment_waiting_since_timestamp_seconds gauge\n"
            "tovakagent_enrolment_waiting_since_timestamp_seconds 0\n"
            "# HELP tovakagent_clock_offset_seconds How far this machine's clock is ahead of the backend's "
            "(negative: behind), from the Date header of the backend's last answer.\n"
            "# TYPE tovakagent_clock_offset_seconds gauge\n"
            "tovakagent_clock_offset_seconds -7205\n"
            "# HELP tovakagent_agent_config_info The SHA-256 digest of the agent configuration last fetched.\n"
            "# TYPE tovakagent_agent_config_info gauge\n"
            "tovakagent_agent_config_info{digest=\"5e0f\"} 1\n"
            "# HELP tovakagent_passes_total Passes by outcome, with the reason of a failure.\n"
            "# TYPE tovakagent_passes_total counter\n"
            "tovakagent_passes_total{outcome=\"success\",reason=\"ok\"} 40\n"
            "tovakagent_passes_total{outcome=\"failure\",reason=\"backend_unreachable\"} 1\n"
            "tovakagent_passes_total{outcome=\"failure\",reason=\"report_not_accepted\"} 2\n"
            "tovakagent_passes_total{outcome=\"failure\",reason=\"agent_conf_failed\"} 0\n"
            "tovakagent_passes_total{outcome=\"failure\",reason=\"pass_limit\"} 0\n"
            "tovakagent_passes_total{outcome=\"failure\",reason=\"unfinished\"} 1\n"
            "tovakagent_passes_total{outcome=\"failure\",reason=\"aborted\"} 0\n"
            "tovakagent_passes_total{outcome=\"failure\",reason=\"failed\"} 0\n"
            "# HELP tovakagent_consecutive_failed_passes Passes in a row that were no success.\n"
            "# TYPE tovakagent_consecutive_failed_passes gauge\n"
            "tovakagent_consecutive_failed_passes 0\n"
            "# HELP tovakagent_installer_installs_total Programs the update installer installed.\n"
            "# TYPE tovakagent_installer_installs_total counter\n"
            "tovakagent_installer_installs_total 0\n"
            "# HELP tovakagent_installer_rollbacks_total Programs the update installer took back.\n"
            "# TYPE tovakagent_installer_rollbacks_total counter\n"
            "tovakagent_installer_rollbacks_total 0\n");
}

// What each kind of pass shows, and what it leaves out rather than invent.
TEST(LastPassMetrics, SeriesFollowWhatThePassKnew) {
  // One row asks for one metric of one summary. An empty samples list is a demand of its own: the
  // metric must be missing altogether, which is different from a sample with the value 0. The rows
  // are filled by position, so the order of these members must match the table.
  struct Case {
    std::string name;
    PassSummary summary;
    std::string metric;
    std::vector<std::string> samples;
  };
  // The report was sent but turned down, so both its acceptance and its core code are still known.
  // The rows expect 0 for the first and 5 for the second, not their absence.
  PassSummary rejected = EnabledPass();
  rejected.exit_status = 1;
  rejected.report_accepted = false;
  rejected.core_code = 5;
  // With no report sent, the acceptance and core code must disappear even though those fields keep
  // the values of the enabled pass. The zero certificate and inventory times must also disappear,
  // since as samples they would read as dates in 1970. The enabled flag is a known fact and stays,
  // as 0.
  PassSummary inactive = EnabledPass();
  inactive.enabled = false;
  inactive.report_sent = false;
  inactive.lines.clear();
  inactive.certificate_not_after = 0;
  inactive.inventory_last_submitted = 0;
  PassSummary installer_only;  // the installer wrote before any pass
  // Everything about a pass is still at its default, so its end time and last success must be
  // absent, while the install count and build info are already shown. The refusal text is set
  // without update_pending, and the row for it expects tovakagent_update_refused to be 0: an
  // installer refusal alone does not count when no program waits.
  installer_only.installer.installs = 2;
  installer_only.program_version = "2.0";
  installer_only.installer.refused = "its MD5 differs";
  PassSummary odd = EnabledPass();
  // Holds the three characters that a label value must escape: a double quote, a backslash and a
  // newline. The newline matters most, because unescaped it would end the sample in the middle of
  // its labels.
  odd.update_channel = "a\"b\\c\nd";
  // Two lines share the module pmd and the type I, and Prometheus does not accept the same series
  // twice in one exposition. One sample is expected for the pair, with exit code 2 and failed 1,
  // so the later success with code 0 must not hide the failure. The type U line has other labels
  // and keeps its own sample.
  odd.lines = {{"pmd", "I", 2, ""}, {"pmd", "I", 0, ""}, {"pmd", "U", 0, ""}};
  // Together with the installer's refusal on the next line this gives tovakagent_update_refused 1.
  // Compare installer_only, where the same refusal without a pending program gives 0.
  odd.update_pending = true;
  odd.installer.refused = "its MD5 differs";
  // Less than ten milliseconds, to check the padding: 7 must become 0.007 and not 0.7 or 0.07.
  odd.duration_ms = 7;
  PassSummary held = EnabledPass();  // the channel's program is refused here: not fetched, not pending
  // This refusal belongs to the pass itself and is enough for tovakagent_update_refused 1 with
  // nothing pending. The installer's older text beside it would not be, as installer_only shows.
  held.update_refused = "it was rolled back on this machine";
  held.installer.refused = "an older refusal of another program";
  PassSummary rollout = EnabledPass();
  // Waiting for a rollout is kept apart from being refused: the rows expect the rollout metric at
  // 1 and the refused metric at 0, so an alert on refusals stays quiet for a machine whose turn
  // has not come.
  rollout.update_waiting = "release 4 is rolled out to 10% of the channel's machines, not yet to this one";
  PassSummary killed = EnabledPass();  // as the installer records it
  // The end time and the module lines stay as in the enabled pass and are still expected in the
  // output. The exit status of -1, the zero start and the zero duration stand for facts nobody
  // knows, and those families must be missing. The stopped case below has also not completed but
  // does show its exit status of 1, so being incomplete is not by itself a reason to leave the
  // status out.
  killed.ended = "killed KILL";
  killed.exit_status = -1;
  killed.start = 0;
  killed.duration_ms = 0;
  killed.report_sent = false;
  // Copies inactive as it stands here, so later changes to inactive would not reach it, and
  // earlier ones do. The same holds for waiting below.
  PassSummary no_tables = inactive;
  // Exit code 6 and an error text would normally make the line a failure.
  no_tables.lines = {{"startup", "I", 6, "error execution linux OS discovery: exit status 1", 30, kStart, ""}};
  // The known condition turns that failure around: tovakagent_module_failed is expected to be 0.
  // The same text is set on the line and on the pass, because the line's condition explains the
  // module while the pass's inventory_condition is what the cause label is checked against.
  no_tables.lines[0].condition = no_tables.inventory_condition = "dmidecode finds no system information";
  PassSummary waiting = inactive;
  // The since-times lie at four different distances before kStart, so a metric that reads the
  // wrong field gives a wrong number: 3600 leads to 1767319445, 900 to 1767322145, 86400 to
  // 1767236645 and 60 to 1767322985. update_pending itself is left false, so the since-time has to
  // be shown from its own field.
  waiting.update_pending_since = kStart - 3600;
  waiting.update_refused_since = kStart - 900;
  waiting.update_check.failing_since = kStart - 86400;
  waiting.enrolment_waiting_since = kStart - 60;
  // A positive offset, one day ahead of the backend, as the counterpart of the negative one in the
  // golden test.
  waiting.clock = {true, 86400, kStart};
  waiting.counters.consecutive_failed = 7;
  PassSummary stopped = EnabledPass();
  stopped.ended = kEndedAtPassLimit;
  stopped.exit_status = 1;
  // Set earlier than this pass's end, so that the expected 1767322145 can only come from
  // last_success and not from the end time 1767323047.
  stopped.last_success = kStart - 900;
  PassSummary behind = EnabledPass();  // moved to a channel behind its release
  // Filled by position. The rows trace the values to their metrics: 8 is the value of
  // tovakagent_release, the text becomes signed_by, 3 becomes key_set, the second true makes
  // tovakagent_release_channel_behind 1, and 5 is the value of tovakagent_release_channel.
  behind.release = {true, 8, "0123456789abcdef", 3, true, 5};
  behind.channel_behind_since = kStart - 86400;
  PassSummary current = behind;
  // The channel number 5 is still in the struct, yet tovakagent_release_channel must vanish once
  // the machine no longer waits. The behind flag and its since-time stay and show 0, whereas a
  // pass without release data, such as odd, must have none of these families.
  current.release.waiting = false;
  current.channel_behind_since = 0;
  // Begins with a comma because it is joined on directly after the channel label in the escaped
  // label row.
  const std::string libraries =
      ",openssl=\"3.0.15\",libcurl=\"7.88.1\",nghttp2=\"1.52.0\",zlib=\"1.2.13\",glibc=\"2.36-9+deb12u14\","
      "libstdcxx=\"12.2.0-14+deb12u1\"";
  // The rows copy the summaries, so every change to a summary has to come before this point. A
  // summary appears once for each metric asked of it, and the row's name repeats so that a failure
  // tells which kind of pass it was.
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
       {"tovakagent_build_info{version=\"2.0\",channel=\"\",openssl=\"\",libcurl=\"\",nghttp2=\"\",zlib=\"\","
        "glibc=\"\",libstdcxx=\"\"} 1"}},
      // Always there, so that alerts can join it; empty before the machine is known.
      {"installer only", installer_only, "tovakagent_machine_info", {"tovakagent_machine_info{machine_id=\"\"} 1"}},
      {"installer only", installer_only, "tovakagent_clock_offset_seconds", {}},
      {"installer only", installer_only, "tovakagent_agent_config_info", {}},
      {"installer only", installer_only, "tovakagent_module_failures_total", {}},
      {"no firmware tables", no_tables, "tovakagent_inventory_condition",
       {"tovakagent_inventory_condition{cause=\"dmidecode finds no system information\"} 1"}},
      {"no firmware tables", no_tables, "tovakagent_module_failed",
       {"tovakagent_module_failed{module=\"startup\",type=\"I\"} 0"}},
      {"inactive", inactive, "tovakagent_inventory_condition", {}},
      {"waiting", waiting, "tovakagent_update_pending_since_timestamp_seconds",
       {"tovakagent_update_pending_since_timestamp_seconds 1767319445"}},
      {"waiting", waiting, "tovakagent_update_refused_since_timestamp_seconds",
       {"tovakagent_update_refused_since_timestamp_seconds 1767322145"}},
      {"waiting", waiting, "tovakagent_update_check_failing_since_timestamp_seconds",
       {"tovakagent_update_check_failing_since_timestamp_seconds 1767236645"}},
      {"waiting", waiting, "tovakagent_enrolment_waiting_since_timestamp_seconds",
       {"tovakagent_enrolment_waiting_since_timestamp_seconds 1767322985"}},
      {"waiting", waiting, "tovakagent_clock_offset_seconds", {"tovakagent_clock_offset_seconds 86400"}},
      {"waiting", waiting, "tovakagent_consecutive_failed_passes", {"tovakagent_consecutive_failed_passes 7"}},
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
      {"refused here", held, "tovakagent_update_refused", {"tovakagent_update_refused 1"}},
      {"refused here", held, "tovakagent_update_pending", {"tovakagent_update_pending 0"}},
      {"refused here", held, "tovakagent_update_rollout_waiting", {"tovakagent_update_rollout_waiting 0"}},
      {"installer refusal of no waiting program", installer_only, "tovakagent_update_refused",
       {"tovakagent_update_refused 0"}},
      {"rollout", rollout, "tovakagent_update_rollout_waiting", {"tovakagent_update_rollout_waiting 1"}},
      {"rollout", rollout, "tovakagent_update_refused", {"tovakagent_update_refused 0"}},
      {"unsigned releases", odd, "tovakagent_release", {}},
      {"unsigned releases", odd, "tovakagent_release_trust_info", {}},
      {"channel behind", behind, "tovakagent_release", {"tovakagent_release 8"}},
      {"channel behind", behind, "tovakagent_release_trust_info",
       {"tovakagent_release_trust_info{key_set=\"3\",signed_by=\"0123456789abcdef\"} 1"}},
      {"channel behind", behind, "tovakagent_release_channel_behind", {"tovakagent_release_channel_behind 1"}},
      {"channel behind", behind, "tovakagent_release_channel", {"tovakagent_release_channel 5"}},
      {"channel current", current, "tovakagent_release_channel_behind", {"tovakagent_release_channel_behind 0"}},
      {"channel current", current, "tovakagent_release_channel", {}},
      {"channel behind", behind, "tovakagent_release_channel_behind_since_timestamp_seconds",
       {"tovakagent_release_channel_behind_since_timestamp_seconds 1767236645"}},
      {"channel current", current, "tovakagent_release_channel_behind_since_timestamp_seconds",
       {"tovakagent_release_channel_behind_since_timestamp_seconds 0"}},
      {"unsigned releases", odd, "tovakagent_release_channel_behind_since_timestamp_seconds", {}},
      {"milliseconds", odd, "tovakagent_last_pass_duration_seconds", {"tovakagent_last_pass_duration_seconds 0.007"}},
  };
  for (const Case& c : cases) {
    // The checks below do not stop the loop, so one run can report several failing rows. Without
    // this trace they would all point at the same lines.
    SCOPED_TRACE(c.name + ": " + c.metric);
    std::string metrics = RenderMetrics(c.summary);
    // The metric name has to match as a whole: tovakagent_release expects just its own sample,
    // although the same output also holds tovakagent_release_channel and others that begin alike.
    // On a mismatch the full text is printed, since the cause often lies in another family.
    EXPECT_EQ(Samples(metrics, c.metric), c.samples) << metrics;
    // A family is announced exactly when it has samples.
    EXPECT_EQ(metrics.find("# TYPE " + c.metric + " ") != std::string::npos, !c.samples.empty());
  }
}

// The text format as Prometheus's own checker reads it.
TEST(LastPassMetrics, PromtoolFindsNoProblem) {
  PassSummary odd = EnabledPass();
  odd.update_channel = "a\"b\\c\nd";
  // The byte 0xC3 opens a two-byte UTF-8 character whose second byte is missing. The text format
  // must be valid UTF-8, so the renderer cannot pass this name through unchanged and still satisfy
  // promtool.
  odd.lines.push_back({"caf\xc3", "I", 1, ""});  // a name cut inside a character
  // Brings in the release families, which the enabled pass does not have, so that their names and
  // HELP texts are checked as well.
  odd.release = {true, 8, "0123456789abcdef", 3, true, 5};
  // The empty summary matters as much as the full ones, because the installer can write metrics
  // before the first pass and most families are then left out.
  for (const PassSummary& s : {EnabledPass(), PassSummary{}, odd}) {
    // promtool reads the metrics from its standard input. The path is absolute, so the test needs
    // promtool installed there and fails without it.
    testing::ProcessResult r = testing::RunProcess({"/usr/bin/promtool", "check", "metrics"}, {}, RenderMetrics(s));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // Stricter than the status alone: a remark that promtool prints while still ending with 0 also
    // fails the test.
    EXPECT_EQ(r.out + r.err, "");
  }
}

}  // namespace
}  // namespace tovak::status
