/*
 * Checks the pass summary: its JSON form in both directions, how a module line and a whole pass
 * are judged, and what one pass hands to the next. Most tests take the successful sample pass and
 * change a few fields, so each expectation hangs on those changes alone. The tests that span
 * passes hold a previous summary and give it to KeepLastKnown with the new one, which fills in
 * counters and remembered facts. UpdateSinceTimes comes after that, because it sees only the new
 * summary.
 */
#include "status/summary.h"

#include <array>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "unit/status/status_samples.h"

namespace tovak::status {
namespace {

// The whole text is compared, so key order, escaping and a missing key all matter. Times are
// encoded as UTC text: kStart + 2 becomes 03:04:07Z, and a zero time becomes an empty text. The
// failed hello-world line leaves the outcome at "ok", since a module failure does not fail the
// pass. A default summary counts as completed but not as succeeded, because no backend was
// reached.
TEST(LastPassSummary, EncodesEveryKeyInItsOrder) {
  EXPECT_EQ(EncodeSummary(EnabledPass()),
            R"({"machine_id":"m-1","enabled":true,"execution_uuid":"6f1c2a9e-8b3d-4e5f-9a0b-1c2d3e4f5a6b",)"
            R"("start":"2026-01-02T03:04:05Z","end":"2026-01-02T03:04:07Z","duration_ms":2345,"exit_status":0,)"
            R"("completed":true,"ended":"exit","last_successful_pass":"2026-01-02T03:04:07Z",)"
            R"("report":{"sent":true,"accepted":true,"core_code":0,"core_error":"",)"
            R"("lines":[{"name":"startup","type":"I","exit_code":0,"failed":false,"error":"","duration_ms":12,)"
            R"("run_at":"2026-01-02T03:04:07Z","condition":""},)"
            R"({"name":"hello-world","type":"I","exit_code":4,"failed":true,)"
            R"("error":"fetch \u003cfailed\u003e \u0026 \"gone\"","duration_ms":340,"run_at":"2026-01-02T03:04:07Z","condition":""},)"
            R"({"name":"winrm","type":"U","exit_code":0,"failed":false,"error":"","duration_ms":0,)"
            R"("run_at":"2026-01-02T03:04:07Z","condition":""}]},)"
            R"("certificate_not_after":"2026-01-03T03:04:05Z","inventory_last_submitted":"2026-01-02T03:03:05Z",)"
            R"("program":{"version":"1.15.5-beta.1","md5":"0123456789abcdef0123456789abcdef","channel":"beta",)"
            R"("libraries":{"openssl":"3.0.15","libcurl":"7.88.1","nghttp2":"1.52.0","zlib":"1.2.13",)"
            R"("glibc":"2.36-9+deb12u14","libstdcxx":"12.2.0-14+deb12u1"}},)"
            R"("update":{"pending":false,"refused":"","waiting":""},)"
            R"("installer":{"installs":0,"rollbacks":0,"last_install":"","last_rollback":"",)"
            R"("rollback":{"from":{"version":"","md5":""},"to":{"version":"","md5":""},"why":""}},)"
            R"("outcome":{"succeeded":true,"reason":"ok","backend_reached":true},)"
            R"("update_pending_since":"","update_refused_since":"","enrolment_waiting_since":"",)"
            R"("channel_behind_since":"",)"
            R"("update_check":{"last":"not run","error":"","failing_since":""},)"
            R"("certificate_renewal":{"last":"not run","error":"","failing_since":""},)"
            R"("clock":{"measured":false,"offset_seconds":0,"measured_at":""},"agent_config_digest":"",)"
            R"("inventory_condition":"","counters":{"passes":{"ok":0,"backend_unreachable":0,)"
            R"("report_not_accepted":0,"agent_conf_failed":0,"pass_limit":0,"unfinished":0,"aborted":0,)"
            R"("failed":0},"consecutive_failed_passes":0,"modules":[]},)"
            R"("release":{"signed":false,"installed":0,"signed_by":"","key_set":0,"waiting":false,"channel_release":0}})");
  // Unknown facts are empty texts, never left out.
  EXPECT_EQ(EncodeSummary(PassSummary{}),
            R"({"machine_id":"","enabled":false,"execution_uuid":"","start":"","end":"","duration_ms":0,"exit_status":0,)"
            R"("completed":true,"ended":"exit","last_successful_pass":"",)"
            R"("report":{"sent":false,"accepted":false,"core_code":0,"core_error":"","lines":[]},)"
            R"("certificate_not_after":"","inventory_last_submitted":"",)"
            R"("program":{"version":"","md5":"","channel":"","libraries":{"openssl":"","libcurl":"","nghttp2":"","zlib":"",)"
            R"("glibc":"","libstdcxx":""}},)"
            R"("update":{"pending":false,"refused":"","waiting":""},)"
            R"("installer":{"installs":0,"rollbacks":0,"last_install":"","last_rollback":"",)"
            R"("rollback":{"from":{"version":"","md5":""},"to":{"version":"","md5":""},"why":""}},)"
            R"("outcome":{"succeeded":false,"reason":"backend_unreachable","backend_reached":false},)"
            R"("update_pending_since":"","update_refused_since":"","enrolment_waiting_since":"",)"
            R"("channel_behind_since":"",)"
            R"("update_check":{"last":"not run","error":"","failing_since":""},)"
            R"("certificate_renewal":{"last":"not run","error":"","failing_since":""},)"
            R"("clock":{"measured":false,"offset_seconds":0,"measured_at":""},"agent_config_digest":"",)"
            R"("inventory_condition":"","counters":{"passes":{"ok":0,"backend_unreachable":0,)"
            R"("report_not_accepted":0,"agent_conf_failed":0,"pass_limit":0,"unfinished":0,"aborted":0,)"
            R"("failed":0},"consecutive_failed_passes":0,"modules":[]},)"
            R"("release":{"signed":false,"installed":0,"signed_by":"","key_set":0,"waiting":false,"channel_release":0}})");
}

// A line failed by its error text or by its module's own success code.
TEST(LastPassSummary, LineFailedByErrorTextOrTheModulesSuccessCode) {
  struct Case {
    ModuleLine line;
    bool failed;
  };
  // The success code depends on both name and type: system-monitor succeeds with 1 for type "I"
  // but with 0 for type "U". The marvolin-agent case shows that 1 is no success for another module
  // of type "I".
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
    // All cases share one expectation, so the trace tells which of them failed.
    SCOPED_TRACE(c.line.name + " " + c.line.type + " " + std::to_string(c.line.exit_code));
    EXPECT_EQ(LineFailed(c.line), c.failed);
  }
}

// Decoding is tested for three things: a full round trip, tolerance of missing keys, and refusal
// of values of the wrong kind.
TEST(LastPassSummary, DecodesWhatItEncodesAndRejectsBadTimes) {
  PassSummary s = EnabledPass();
  s.update_pending = true;
  // Values away from the defaults are what give the comparison its force: a key lost on the way
  // would come back as zero or empty and break the equality.
  s.installer = {3, 1, kStart - 100, kStart - 50, "its MD5 differs", {"2.1", "e1", "2.0", "f0", "killed SEGV"}};
  s.ended = "killed KILL";
  s.exit_status = -1;
  s.release = {true, 12, "0123456789abcdef", 3, true, 4};
  auto [decoded, err] = DecodeSummary(EncodeSummary(s));
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(decoded, s);
  // Without a waiting program, the refusal shown is the channel's program's.
  PassSummary held = EnabledPass();
  held.update_refused = "it was rolled back on this machine";
  held.update_waiting = "release 4 is rolled out to 10% of the channel's machines, not yet to this one";
  auto [held_decoded, held_err] = DecodeSummary(EncodeSummary(held));
  ASSERT_FALSE(held_err) << held_err.text();
  EXPECT_EQ(held_decoded, held);
  // The round trip alone would also pass if the text travelled under some other key, so the JSON
  // itself is read here.
  EXPECT_EQ(base::json::Parse(EncodeSummary(held)).value["update"]["refused"], held.update_refused);
  // A summary written before the newer keys reads as a completed pass.
  auto [older, older_err] = DecodeSummary(R"({"exit_status":1,"report":{"lines":[{"name":"pmd","exit_code":2}]}})");
  ASSERT_FALSE(older_err) << older_err.text();
  // Completed is about how the pass ended, not its exit status: with no "ended" key it holds even
  // though exit_status is 1.
  EXPECT_TRUE(older.Completed());
  // Keys absent from a line read as empty text or zero, while the name and the exit code 2 are
  // kept.
  EXPECT_EQ(older.lines, (std::vector<ModuleLine>{{"pmd", "", 2, "", 0, 0}}));

  // Missing keys are accepted, wrong values are not: a text that is no time, a number for a time,
  // a text for a number, an array for an object, a number for a text deep inside, and an input
  // that is no JSON at all.
  for (const char* bad : {R"({"start":"yesterday"})", R"({"end":12})", R"({"report":{"lines":[{"exit_code":"x"}]}})",
                          R"({"report":{"lines":[{"run_at":"now"}]}})", R"({"program":{"libraries":[]}})",
                          R"({"installer":{"rollback":{"from":{"md5":1}}}})", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(DecodeSummary(bad).error);
  }
}

// Why a pass was no success, from what the summary knows.
TEST(LastPassSummary, ReasonOfEveryKindOfPass) {
  struct Case {
    std::string name;
    // A plain function pointer is enough because the lambdas capture nothing; each one edits its
    // own fresh sample pass.
    void (*change)(PassSummary*);
    size_t reason;
  };
  // Several cases leave other signs of success in place, which shows what takes precedence. The
  // pass limit case still has exit 0 and an accepted report, and core codes 6 and 7 win over an
  // accepted report. With no report sent, exit 0 is judged by whether the backend answered, exit 2
  // means aborted and exit 1 means failed.
  const Case cases[] = {
      {"accepted report", [](PassSummary*) {}, kReasonOk},
      {"inactive, backend answered", [](PassSummary* s) { s->report_sent = s->report_accepted = false; }, kReasonOk},
      {"inactive, nobody answered",
       [](PassSummary* s) { s->report_sent = s->report_accepted = s->backend_reached = false; },
       kReasonBackendUnreachable},
      {"rejected report", [](PassSummary* s) { s->report_accepted = false; s->exit_status = 1; }, kReasonReportNotAccepted},
      {"configuration fetch", [](PassSummary* s) { s->core_code = 6; s->exit_status = 1; }, kReasonAgentConfFailed},
      {"configuration parse", [](PassSummary* s) { s->core_code = 7; s->exit_status = 1; }, kReasonAgentConfFailed},
      {"pass limit", [](PassSummary* s) { s->ended = kEndedAtPassLimit; }, kReasonPassLimit},
      {"killed", [](PassSummary* s) { s->ended = "killed KILL"; s->exit_status = -1; }, kReasonUnfinished},
      {"unknown abort",
       [](PassSummary* s) { s->exit_status = 2; s->report_sent = false; }, kReasonAborted},
      {"state unreadable", [](PassSummary* s) { s->exit_status = 1; s->report_sent = false; }, kReasonFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PassSummary s = EnabledPass();
    c.change(&s);
    EXPECT_EQ(s.Reason(), c.reason) << kPassReasons[s.Reason()];
    // Succeeded must agree with Reason in every case, so the two cannot drift apart.
    EXPECT_EQ(s.Succeeded(), c.reason == kReasonOk);
  }
}

// Counts across passes: by reason, failed passes in a row, and per module
// line failures in all and in a row, only in passes that reached the modules.
TEST(LastPassSummary, CountsPassesAndModuleFailuresAcrossPasses) {
  PassSummary previous;
  // Runs one pass after the last. The sample's lines are replaced because its hello-world line
  // already fails. The change must come before KeepLastKnown, which counts from the lines and
  // outcome it finds, and previous is updated last so that the next call builds on this one.
  auto pass = [&](void (*change)(PassSummary*)) {
    PassSummary s = EnabledPass();
    s.lines = {{"startup", "I", 0, "", 1, 0}, {"hello-world", "I", 0, "", 1, 0}};
    change(&s);
    KeepLastKnown(previous, &s);
    previous = s;
    return s;
  };
  // Gives the failures in all and in a row. The pair of -1 stands for no entry, so a missing
  // module cannot be taken for one with zero failures.
  auto hello = [](const PassSummary& s) {
    for (const auto& c : s.counters.modules) {
      if (c.name == "hello-world") return std::pair{c.failures, c.consecutive_failures};
    }
    return std::pair<int64_t, int64_t>{-1, -1};
  };
  auto fail_hello = [](PassSummary* p) { p->lines[1].exit_code = 4; };
  PassSummary s = pass([](PassSummary*) {});
  EXPECT_EQ(hello(s), (std::pair<int64_t, int64_t>{0, 0}));
  s = pass(fail_hello);
  EXPECT_EQ(hello(s), (std::pair<int64_t, int64_t>{1, 1}));
  // A pass that never reached the modules neither counts nor breaks the row.
  s = pass([](PassSummary* p) { p->lines.clear(); p->core_code = 6; p->exit_status = 1; });
  EXPECT_EQ(hello(s), (std::pair<int64_t, int64_t>{1, 1}));
  // This is the first failed pass: the one before had a failing module but still succeeded.
  EXPECT_EQ(s.counters.consecutive_failed, 1);
  // The row goes from 1 to 2 across the pass without lines, so an empty list is not read as a
  // success.
  s = pass(fail_hello);
  EXPECT_EQ(hello(s), (std::pair<int64_t, int64_t>{2, 2}));
  s = pass([](PassSummary* p) { p->report_accepted = false; p->exit_status = 1; });
  // hello-world ran well here, which ends its row but leaves the total at 2, although the pass
  // itself failed.
  EXPECT_EQ(hello(s), (std::pair<int64_t, int64_t>{2, 0}));
  // The count is 1 and not 2, because the successful pass in between had reset it.
  EXPECT_EQ(s.counters.consecutive_failed, 1);
  // A line a host condition explains does not count; one no longer listed has not failed again.
  s = pass([](PassSummary* p) {
    p->lines = {{"startup", "I", 6, "error execution linux OS discovery: exit status 1", 1, 0, "dmidecode finds no system information"}};
  });
  EXPECT_EQ(s.counters.modules[0], (ModuleCount{"startup", "I", 0, 0}));
  EXPECT_EQ(hello(s), (std::pair<int64_t, int64_t>{2, 0}));
  EXPECT_EQ(s.counters.consecutive_failed, 0);
  // The slots follow the order of the "passes" keys in the JSON. Of six passes so far, the first,
  // second, fourth and sixth were ok, the fifth had its report rejected and the third failed on
  // its configuration.
  EXPECT_EQ(s.counters.passes, (std::array<int64_t, 8>{4, 0, 1, 1, 0, 0, 0, 0}));
  // A module listed twice counts once a pass; the list of counted lines is bounded.
  s = pass([](PassSummary* p) {
    p->lines = {{"pmd", "I", 2, ""}, {"pmd", "I", 2, ""}};
    // With startup and hello-world already counted, pmd and these 40 names would make 43 entries,
    // enough to go past the limit.
    for (int i = 0; i < 40; ++i) p->lines.push_back({"m" + std::to_string(i), "I", 0, ""});
  });
  EXPECT_EQ(s.counters.modules.size(), kMaxModuleCounts);
  // Index 2 follows the two modules counted earlier, so known entries keep their places and new
  // ones are added behind them.
  EXPECT_EQ(s.counters.modules[2], (ModuleCount{"pmd", "I", 1, 1}));
  // Round trip through the file.
  EXPECT_EQ(DecodeSummary(EncodeSummary(s)).value.counters, s.counters);
}

// Since-times keep the first time a condition was seen in an unbroken row,
// also across passes that did not run the step.
TEST(LastPassSummary, SinceTimesStartKeepAndEnd) {
  PassSummary previous;
  // UpdateSinceTimes gets end + 1 as the current time, so the expected numbers show the source of
  // each value: failing_since takes the end of the pass (1000), the other since-times take the
  // current time (1001).
  auto pass = [&](int64_t end, StepResult update, StepResult renewal, bool enabled, bool pending) {
    PassSummary s = EnabledPass();
    s.end = end;
    s.enabled = enabled;
    s.update_pending = pending;
    s.release.waiting = end == 2000 || end == 3000;  // the channel behind the machine
    s.update_check.last = update;
    s.update_check.error = update == StepResult::kFailed ? "no answer" : "";
    s.certificate_renewal.last = renewal;
    // The order matters: the sample pass starts with no since-times, so the earlier ones must be
    // carried over before UpdateSinceTimes decides whether to keep, start or clear them.
    KeepLastKnown(previous, &s);
    UpdateSinceTimes(&s, end + 1);
    previous = s;
    return s;
  };
  using enum StepResult;
  PassSummary s = pass(1000, kFailed, kOk, false, true);
  EXPECT_EQ(s.update_check.failing_since, 1000);
  EXPECT_EQ(s.certificate_renewal.failing_since, 0);
  EXPECT_EQ(s.enrolment_waiting_since, 1001);
  EXPECT_EQ(s.update_pending_since, 1001);
  EXPECT_EQ(s.channel_behind_since, 0);
  s = pass(2000, kNotRun, kFailed, false, true);
  EXPECT_EQ(s.update_check.failing_since, 1000);
  // This pass set an empty error, so the text comes from the failure before it: a step that did
  // not run keeps the old error together with its start.
  EXPECT_EQ(s.update_check.error, "no answer");
  EXPECT_EQ(s.certificate_renewal.failing_since, 2000);
  EXPECT_EQ(s.enrolment_waiting_since, 1001);
  EXPECT_EQ(s.update_pending_since, 1001);
  EXPECT_EQ(s.channel_behind_since, 2001);
  s = pass(3000, kFailed, kFailed, true, false);
  // Still 1000, since the pass at 2000 did not run the check and so did not end the row.
  EXPECT_EQ(s.update_check.failing_since, 1000);
  EXPECT_EQ(s.certificate_renewal.failing_since, 2000);
  EXPECT_EQ(s.enrolment_waiting_since, 0);
  EXPECT_EQ(s.update_pending_since, 0);
  EXPECT_EQ(s.channel_behind_since, 2001);
  s = pass(4000, kOk, kOk, false, false);
  EXPECT_EQ(s.update_check.failing_since, 0);
  EXPECT_EQ(s.certificate_renewal.failing_since, 0);
  // The wait ended when the machine was enabled at 3000, so a new one starts here instead of going
  // back to 1001.
  EXPECT_EQ(s.enrolment_waiting_since, 4001);
  EXPECT_EQ(s.channel_behind_since, 0);
  EXPECT_EQ(DecodeSummary(EncodeSummary(s)).value, s);
}

// The clock reading, the digest and the last inventory stay until a pass learns them again.
TEST(LastPassSummary, KeepsTheLastClockDigestAndInventory) {
  PassSummary first = EnabledPass();
  first.clock = {true, -3, kStart};
  first.agent_config_digest = "ab";
  // An empty previous summary must not wipe what this pass has just learned.
  KeepLastKnown(PassSummary{}, &first);
  PassSummary later = EnabledPass();
  // Zero means that this pass submitted no inventory; its clock and digest are likewise left
  // unset, so all three must come from the first pass.
  later.inventory_last_submitted = 0;
  later.end = kStart + 900;
  KeepLastKnown(first, &later);
  EXPECT_EQ(later.clock, first.clock);
  EXPECT_EQ(later.agent_config_digest, "ab");
  EXPECT_EQ(later.inventory_last_submitted, first.inventory_last_submitted);
  PassSummary measured = later;
  measured.clock = {true, 7200, kStart + 1800};
  measured.agent_config_digest = "cd";
  // The previous summary holds older values for both, and the fresh reading and digest must win
  // over them.
  KeepLastKnown(later, &measured);
  EXPECT_EQ(measured.clock.offset_seconds, 7200);
  EXPECT_EQ(measured.agent_config_digest, "cd");
}

}  // namespace
}  // namespace tovak::status
