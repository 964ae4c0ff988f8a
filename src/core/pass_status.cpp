#include "core/pass_status.h"

#include <exception>

#include "backend/http_client.h"
#include "backend/machine_certificate.h"
#include "base/md5.h"
#include "core/execution_report.h"
#include "environments.h"
#include "inventory/schedule.h"
#include "log/agent_log.h"
#include "machine/machine_state.h"
#include "net/linked_libraries.h"
#include "os/clock.h"
#include "os/files.h"
#include "status/last_pass.h"
#include "update/program_digest.h"
#include "update/program_files.h"
#include "update/release_floor.h"
#include "update/update_self.h"

namespace tovak::core {
namespace {

status::WatchedStep Step(bool ran, const base::Error& error) {
  status::WatchedStep step;
  step.last = !ran ? status::StepResult::kNotRun : error ? status::StepResult::kFailed : status::StepResult::kOk;
  step.error = error.text();
  return step;
}

// What every pass knows at its end, report aside.
status::PassSummary PassFacts(const records::AgentState& state, int exit_status, const PassFindings& findings) {
  const std::string& program_md5 = findings.update.program_md5;
  status::PassSummary s;
  s.machine_id = state.MachineID;
  s.enabled = state.Enabled;
  s.execution_uuid = log::ExecutionUUID();
  int64_t start_ms = os::UnixMillis(log::ExecutionStart());
  int64_t end_ms = os::UnixMillis(os::Clock::now());
  s.start = start_ms / 1000;
  s.end = end_ms / 1000;
  s.duration_ms = end_ms - start_ms;
  s.exit_status = exit_status;
  // Unreadable facts stay at "none": the summary says what is known.
  if (auto cert = backend::ReadMachineCertificate(); cert.ok()) s.certificate_not_after = cert.value.not_after;
  s.program_version = AGENT_SHORT_SHA;
  s.program_md5 = program_md5.empty() ? update::ProgramMD5() : program_md5;
  // The configuration may have changed the channel for the next passes.
  s.update_channel = findings.stored_channel.value_or(state.UpdateChannel);
  s.backend_reached = findings.backend_reached;
  s.update_check = Step(findings.update_checked, findings.update.error);
  s.certificate_renewal = Step(findings.renewal_checked, findings.renew_error);
  if (auto offset = backend::LastClockOffset()) s.clock = {true, *offset, s.end};
  if (!findings.agent_config.empty()) s.agent_config_digest = base::SHA256Hex(findings.agent_config);
  net::LinkedLibraries libraries = net::LinkedLibraryVersions();
  s.libraries = {libraries.openssl, libraries.libcurl, libraries.nghttp2,
                 libraries.zlib,    libraries.glibc,   libraries.libstdcxx};
  s.update_refused = findings.update.refused;
  s.update_waiting = findings.update.waiting;
  s.update_pending = update::UpdatePending(findings.update);
  update::ReleaseFacts r = update::CurrentReleaseFacts(update::ChannelOf(state));
  s.release = {r.signed_releases, r.installed, r.signed_by, r.key_set, r.waiting, r.channel_release};
  return s;
}

// Writes the summary; a failure, or anything thrown on the way, is a warning.
template <class Fill>
void Write(Fill fill) {
  try {
    if (base::Error err = status::WritePassStatus(fill())) {
      log::Log(log::Level::kWarning, "Error writing the last-pass summary: " + err.text(), log::kCoreModule);
    }
    if (std::string open = os::WritableByOthers(status::TextfileDir()); !open.empty()) {
      log::Log(log::Level::kWarning,
               "The textfile directory " + status::TextfileDir() + " can be changed by a user other than root (" + open +
                   " is writable by others); the metrics file is never written through a link there",
               log::kCoreModule);
    }
  } catch (const std::exception& e) {
    log::Log(log::Level::kWarning, std::string("Error writing the last-pass summary: ") + e.what(), log::kCoreModule);
  }
}

}  // namespace

void WriteLastPass(const records::AgentState& state, int exit_status, const PassFindings& findings) {
  Write([&] {
    status::PassSummary s = PassFacts(state, exit_status, findings);
    // Only an inventory the backend took: a new machine's schedule is back-dated.
    inventory::InventoryOutcome inventory = inventory::LastInventoryOutcome();
    s.inventory_last_submitted = inventory.sent_at;
    s.inventory_condition = inventory.condition;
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
          s.lines.push_back({lines[i].Submodule, lines[i].Type, lines[i].ExitCode, lines[i].ErrMessage,
                             lines[i].Duration, 0, ""});
          // The inventory line that a host condition explains.
          if (i == 1 && lines[i].Submodule == "startup" && lines[i].ExitCode == inventory::kStartupCollectFailed) {
            s.lines.back().condition = s.inventory_condition;
          }
        }
      }
    }
    return s;
  });
}

void WriteStoppedPass(int exit_status) {
  // A state that cannot be read leaves the machine's facts empty.
  records::AgentState state = machine::LoadState().value;
  Write([&] {
    status::PassSummary s = PassFacts(state, exit_status, {});
    s.ended = status::kEndedAtPassLimit;
    return s;
  });
}

}  // namespace tovak::core
