#include <cstdlib>

#include "core/status_command.h"
#include "environments.h"
#include "os/host.h"
#include "status/json_times.h"

namespace tovak::core {
namespace {

// "2027-01-02T10:00:00Z (3 days ago)" or "... (in 40 days)".
std::string When(int64_t t, int64_t now) {
  if (t == 0) return "never";
  int64_t d = now - t;
  bool past = d >= 0;
  int64_t a = std::llabs(d);
  std::string span = a < 120     ? std::to_string(a) + " s"
                     : a < 7200  ? std::to_string(a / 60) + " min"
                     : a < 172800 ? std::to_string(a / 3600) + " h"
                                  : std::to_string(a / 86400) + " days";
  return status::TimeText(t) + (past ? " (" + span + " ago)" : " (in " + span + ")");
}

std::string Line(const std::string& label, const std::string& value) {
  std::string padded = label + ":";
  if (padded.size() < 16) padded.resize(16, ' ');
  return padded + value + "\n";
}

std::string HowItEnded(const status::PassSummary& s) {
  std::string how = s.Succeeded() ? "succeeded" : "failed";
  how += s.Completed() ? ", exit status " + std::to_string(s.exit_status) : ", ended: " + s.ended;
  if (s.Completed() && s.exit_status == 0 && !s.backend_reached) how += ", backend not reached";
  if (s.report_sent) {
    how += s.report_accepted ? ", report accepted" : ", report not accepted";
    how += ", core code " + std::to_string(s.core_code);
  } else if (s.enabled) {
    how += ", no report sent";
  }
  return how;
}

std::string MachineLines(const base::Result<records::AgentState>& state) {
  if (state.error) return Line("machine", "state not readable: " + state.error.text());
  const records::AgentState& s = state.value;
  std::string out = Line("machine id", s.MachineID.empty() ? "(none)" : s.MachineID);
  if (!s.Name.empty()) out += Line("name", s.Name);
  out += Line("enrolled", s.Enabled ? "yes (enabled)" : "no (waiting for the backend to activate it)");
  out += Line("update channel", s.UpdateChannel.empty() ? "(none: beta)" : s.UpdateChannel);
  return out;
}

}  // namespace

StatusReport StatusOf(const base::Result<records::AgentState>& state, bool summary_exists,
                      const base::Result<status::PassSummary>& summary, int64_t now) {
  StatusReport report;
  report.text = MachineLines(state);
  const status::PassSummary& s = summary.value;
  if (!summary_exists) {
    report.text += Line("last pass", "none yet (no " + status::SummaryPath() + ")");
    report.exit_status = 3;
  } else if (summary.error) {
    report.text += Line("last pass", "summary not readable: " + summary.error.text());
    report.exit_status = 1;
  } else {
    report.text += Line("certificate", s.certificate_not_after == 0 ? "none" : "expires " + When(s.certificate_not_after, now));
    report.text += Line("last pass", When(s.end, now) + ", " + std::to_string(s.duration_ms) + " ms");
    report.text += Line("outcome", HowItEnded(s));
    if (!s.core_error.empty()) report.text += Line("why", s.core_error);
    for (const status::ModuleLine& line : s.lines) {
      if (!status::LineFailed(line)) continue;
      std::string what = line.name + " (" + line.type + ") exit code " + std::to_string(line.exit_code);
      if (!line.error.empty()) what += ": " + line.error;
      report.text += Line("failing module", what);
    }
    report.text += Line("last success", When(s.last_success, now));
    std::string update = s.update_pending ? "a downloaded program waits to be installed" : "none pending";
    // Also the channel's program refused here, which is not downloaded and so not pending.
    if (!s.RefusedReason().empty()) update += "; refused: " + s.RefusedReason();
    report.text += Line("update", update);
    if (s.installer.last_rollback != 0) {
      report.text += Line("last rollback", When(s.installer.last_rollback, now) + " from " +
                                               s.installer.rollback.from_version + " to " +
                                               s.installer.rollback.to_version + ": " + s.installer.rollback.why);
    }
    report.text += Line("last pass ran", s.program_version + " (md5 " + s.program_md5 + ")");
    report.exit_status = s.Succeeded() ? 0 : 1;
  }
  report.text += Line("installed", std::string(AGENT_SHORT_SHA) + " (this program)");
  report.text += Line("backend", os::BackendURL());
  report.text += Line("updates", os::UpdateURL());
  return report;
}

}  // namespace tovak::core
