#include "core/pass_status.h"

#include <exception>

#include "backend/machine_certificate.h"
#include "base/clock.h"
#include "base/files.h"
#include "base/md5.h"
#include "core/execution_report.h"
#include "environments.h"
#include "inventory/startup_state.h"
#include "log/agent_log.h"
#include "status/last_pass.h"
#include "update/update_self.h"

namespace tovak::core {

void WriteLastPass(const records::AgentState& state, int exit_status) {
  try {
    status::PassSummary s;
    s.machine_id = state.MachineID;
    s.enabled = state.Enabled;
    int64_t start_ms = base::UnixMillis(log::ExecutionStart());
    int64_t end_ms = base::UnixMillis(base::Clock::now());
    s.start = start_ms / 1000;
    s.end = end_ms / 1000;
    s.duration_ms = end_ms - start_ms;
    s.exit_status = exit_status;
    if (auto sent = LastSentReport()) {
      s.report_sent = true;
      s.report_accepted = sent->accepted;
      const auto& lines = sent->report.Submodules;
      // The core line comes first; its code and message stand for the pass.
      for (size_t i = 0; i < lines.size(); ++i) {
        if (i == 0) {
          s.core_code = lines[i].ExitCode;
          s.core_error = lines[i].ErrMessage;
        } else {
          s.lines.push_back({lines[i].Submodule, lines[i].Type, lines[i].ExitCode, lines[i].ErrMessage});
        }
      }
    }
    // Unreadable facts stay at "none": the summary says what is known.
    if (auto cert = backend::ReadMachineCertificate(); cert.ok()) s.certificate_not_after = cert.value.not_after;
    if (auto startup = inventory::LoadStartupState(); startup.ok()) {
      s.inventory_last_submitted = startup.value.LastStartupSubmit;
    }
    s.program_version = AGENT_SHORT_SHA;
    s.program_md5 = base::HashFileMD5(update::ProgramPath()).value;
    s.update_channel = state.UpdateChannel;
    s.update_pending = update::UpdateWaiting();
    if (base::Error err = status::WriteStatus(s)) {
      log::Log(log::Level::kWarning, "Error writing the last-pass summary: " + err.text(), log::kCoreModule, state);
    }
  } catch (const std::exception& e) {
    log::Log(log::Level::kWarning, std::string("Error writing the last-pass summary: ") + e.what(), log::kCoreModule,
             state);
  }
}

}  // namespace tovak::core
