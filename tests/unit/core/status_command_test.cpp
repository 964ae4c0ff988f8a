/*
 * Checks the text and the exit status that StatusOf builds from an enrolment state, a last-pass
 * summary and a clock value. The tests start from GoodPass and Enrolled, change the fields a case
 * is about, and look for fragments of the text with Has, so the wording between the fragments is
 * not pinned. The time is passed in as kNow, which keeps ages such as "10 min ago" the same on
 * each run.
 */
#include "core/status_command.h"

#include <gtest/gtest.h>

#include "support/fresh_root.h"

namespace tovak::core {
namespace {

constexpr int64_t kNow = 1798900000;  // 2027-01-02T...

// The baseline for the summaries below. Its times are offsets from kNow so that the rendered ages
// are known: 600 seconds back reads as "10 min ago", and 40 * 86400 seconds ahead as "in 40 days".
status::PassSummary GoodPass() {
  status::PassSummary s;
  s.machine_id = "m-42";
  s.enabled = true;
  s.end = kNow - 600;
  s.duration_ms = 1234;
  s.exit_status = 0;
  s.last_success = kNow - 600;
  s.report_sent = true;
  s.report_accepted = true;
  s.backend_reached = true;
  s.certificate_not_after = kNow + 40 * 86400;
  s.program_version = "1.15.5-beta.1";
  s.program_md5 = "0123456789abcdef0123456789abcdef";
  return s;
}

records::AgentState Enrolled() { return {"m-42", true, "web01", "beta"}; }

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(StatusCommand, ExitStatusFollowsTheLastPass) {
  testing::FreshRoot root;
  status::PassSummary rejected = GoodPass();
  rejected.report_accepted = false;
  rejected.exit_status = 1;
  rejected.core_code = 4;
  rejected.core_error = "Update self error: no route";
  status::PassSummary stopped = GoodPass();
  stopped.ended = status::kEndedAtPassLimit;
  // The pass's own 3 must not come through as the command's status: the case expects 1, since 3 is
  // what StatusOf returns when no summary exists.
  stopped.exit_status = 3;
  status::PassSummary killed = GoodPass();
  killed.ended = "killed KILL";
  killed.exit_status = -1;
  status::PassSummary inactive = GoodPass();
  inactive.enabled = false;
  inactive.report_sent = false;
  inactive.certificate_not_after = 0;
  // Copied after inactive has been changed, so it also has no report and no certificate, and the
  // missing backend is the one difference that turns 0 into 1.
  status::PassSummary unreachable = inactive;
  unreachable.backend_reached = false;
  struct Case {
    const char* label;
    bool exists;
    base::Result<status::PassSummary> summary;
    int want;
    std::vector<std::string> parts;
  };
  for (const Case& c : std::vector<Case>{
           {"good", true, GoodPass(), 0,
            {"machine id:     m-42\n", "name:           web01\n", "enrolled:       yes", "expires 2027-",
             "(in 40 days)", "(10 min ago), 1234 ms", "succeeded, exit status 0, report accepted, core code 0",
             "update:         none pending"}},
           {"report rejected", true, rejected, 1,
            {"failed, exit status 1, report not accepted, core code 4", "why:            Update self error: no route"}},
           {"pass limit", true, stopped, 1, {"failed, ended: pass limit"}},
           {"killed", true, killed, 1, {"failed, ended: killed KILL"}},
           {"inactive", true, inactive, 0, {"certificate:    none\n", "succeeded, exit status 0\n"}},
           {"backend unreachable", true, unreachable, 1, {"failed, exit status 0, backend not reached\n"}},
           {"no summary", false, base::Result<status::PassSummary>(), 3, {"last pass:      none yet"}},
           {"unreadable", true, base::Error("bad JSON"), 1, {"summary not readable: bad JSON"}},
       }) {
    // Existence is passed apart from the summary: false gives 3 and "none yet", while true with an
    // error in place of the summary gives 1 and the error's text.
    StatusReport got = StatusOf(Enrolled(), c.exists, c.summary, kNow);
    EXPECT_EQ(got.exit_status, c.want) << c.label;
    for (const std::string& part : c.parts) EXPECT_TRUE(Has(got.text, part)) << c.label << ": " << part << "\n" << got.text;
    EXPECT_TRUE(Has(got.text, "backend:        ")) << c.label;
  }
}

TEST(StatusCommand, SaysWhatFailsAndWhatWaits) {
  testing::FreshRoot root;
  status::PassSummary s = GoodPass();
  // The third value is the module's exit code: 0 keeps hello-world out of the text, 3 brings winrm
  // in with its message.
  s.lines = {{"hello-world", "I", 0, "", 5, kNow}, {"winrm", "I", 3, "module timed out", 5, kNow}};
  s.update_pending = true;
  s.installer.refused = "the signature does not verify";
  s.installer.last_rollback = kNow - 3 * 86400;
  s.installer.rollback = {"1.16.0", "aa", "1.15.5", "bb", "first pass ended with status 2"};
  StatusReport got = StatusOf(Enrolled(), true, s, kNow);
  EXPECT_TRUE(Has(got.text, "failing module: winrm (I) exit code 3: module timed out\n")) << got.text;
  EXPECT_FALSE(Has(got.text, "hello-world")) << got.text;
  EXPECT_TRUE(Has(got.text, "a downloaded program waits to be installed; refused: the signature does not verify"));
  EXPECT_TRUE(Has(got.text, "(3 days ago) from 1.16.0 to 1.15.5: first pass ended with status 2")) << got.text;
  // The channel's program refused here: not downloaded, so none waits, and still said why.
  s.update_pending = false;
  // Cleared so that the refusal in the text can come from update_refused alone.
  s.installer.refused.clear();
  s.update_refused = "release 3 is not newer than the installed release 8";
  got = StatusOf(Enrolled(), true, s, kNow);
  EXPECT_TRUE(Has(got.text, "update:         none pending; refused: release 3 is not newer than the installed release 8\n"))
      << got.text;
}

TEST(StatusCommand, AnUnreadableStateIsSaidNotFatal) {
  testing::FreshRoot root;
  // The state's error takes the place of the machine's details, while the exit status still
  // follows the good summary and stays 0.
  StatusReport got = StatusOf(base::Error("open .machine_state: no such file or directory"), true, GoodPass(), kNow);
  EXPECT_EQ(got.exit_status, 0);
  EXPECT_TRUE(Has(got.text, "machine:        state not readable: open .machine_state")) << got.text;
}

}  // namespace
}  // namespace tovak::core
