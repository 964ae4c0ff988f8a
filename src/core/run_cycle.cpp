#include "core/run_cycle.h"

#include <unistd.h>
#include <atomic>
#include <chrono>
#include <exception>
#include <optional>
#include <thread>

#include "backend/agent_conf.h"
#include "backend/cert_lifecycle.h"
#include "backend/enrolment.h"
#include "base/abort.h"
#include "base/outcomes.h"
#include "base/text.h"
#include "core/command_line.h"
#include "core/execution_report.h"
#include "core/pass_status.h"
#include "environments.h"
#include "inventory/schedule.h"
#include "log/agent_log.h"
#include "log/message_capture.h"
#include "log/module_logger.h"
#include "machine/machine_state.h"
#include "modules/passes.h"
#include "modules/removal.h"
#include "net/network_wait.h"
#include "os/clock.h"
#include "os/console.h"
#include "os/host.h"
#include "os/pass_lock.h"
#include "os/process_exit.h"
#include "os/threads.h"
#include "update/update_self.h"

namespace tovak::core {
namespace {

using namespace std::chrono_literals;
using machine::CommitState;
using machine::FixState;
using machine::LoadState;
using records::AgentState;
using records::SubmoduleResult;

constexpr auto kFinalFlushLimit = 5s;
// Below the unit's TimeoutStartSec (30 minutes): a pass held up by anything
// (a slow peer, a module, another pass's lock) ends itself with its own error
// and releases its lock, instead of being killed mid-write by systemd.
constexpr auto kPassLimit = 25min;
// Set once the pass is over: an operator's prompt may then wait for ever.
std::atomic<bool> g_pass_over{false};
// A machine that is not yet active sends its inventory once a day.
constexpr int64_t kInactiveStartupMinutes = 1440;

std::string VersionLine() { return std::string("Current TovakAgent Updater Version: ") + AGENT_SHORT_SHA; }

int ShowInfo() {
  os::WriteStdout(VersionLine() + "\n");
  auto [state, err] = LoadState();
  if (!err) os::WriteStdout(Render(state) + "\n");
  return state.MachineID.empty() ? base::kExitFailed : base::kExitOk;
}

// The abort's value as text, whatever was thrown.
std::string AbortText(std::exception_ptr abort) {
  try {
    std::rethrow_exception(abort);
  } catch (const base::SafetyAbort& a) {
    return a.text();
  } catch (const log::PanicEntry& p) {
    return p.message;
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s;
  } catch (...) {
    return "unknown failure";
  }
}

// An abort that nothing catches: flush error tracking, print the abort; the
// process ends with the status returned.
int UncaughtAbort(const std::string& text) {
  log::FlushErrorTracking(os::Scaled(kFinalFlushLimit));
  os::WriteStderr("panic: " + text + "\n", os::Priority::kCritical);
  return base::kExitNeedsAttention;
}

// Ends the process once the pass has run for kPassLimit (scaled): with
// kExitPassLimitOnNetwork when it was waiting on the network then (the
// update installer gives no verdict on that), else kExitPassLimit. The
// process exit releases the pass lock. The one way out besides main's: a
// pass held up cannot return to it.
void ArmPassLimit() {
  const auto limit = os::Scaled(kPassLimit);
  os::StartThread("pass time limit", [limit] {
    std::this_thread::sleep_for(limit);
    if (g_pass_over) return;
    // Read before anything here sends (the error-tracking flush below).
    const bool on_network = net::WaitingOnNetwork();
    const int status = on_network ? base::kExitPassLimitOnNetwork : base::kExitPassLimit;
    const std::string text = "Pass time limit of " + os::FormatDuration(limit) + " reached" +
                             (on_network ? " while waiting on the network" : "") + ": the pass ends here";
    log::Log(log::Level::kError, text, log::kCoreModule);
    WriteStoppedPass(status);
    log::FlushErrorTracking(os::Scaled(kFinalFlushLimit));
    os::WriteStderr(text + "\n");
    os::ExitProcess(status);
  }).detach();
}

// One pass over the machine. The members are what the final handler holds
// by reference: it sees their latest values.
class Pass {
 public:
  explicit Pass(bool interactive) : interactive_(interactive) {}

  int Run() {
    // Without a state there is nothing to work on; the final handler is not armed yet.
    auto [loaded, load_err] = LoadState();
    if (load_err) {
      try {
        log::LogAndAbort("Panic loading current machine state: " + load_err.text(), log::kCoreModule);
      } catch (const base::SafetyAbort& abort) {
        WriteLastPass(AgentState{}, base::kExitNeedsAttention);
        return UncaughtAbort(abort.text());
      }
    }
    SetState(loaded);

    // From here on every way out goes through the final handler, except
    // full removal: it leaves nothing to summarise or report.
    try {
      if (Steps() == Ending::kRemoved) {
        g_pass_over = true;
        return base::kExitOk;
      }
    } catch (...) {
      return FinalHandler(std::current_exception());
    }
    return FinalHandler(nullptr);
  }

 private:
  // How the pass's steps ended: through all of them, or in full removal.
  enum class Ending { kCompleted, kRemoved };

  Ending Steps() {
    auto [fixed, fix_err] = FixState(state_);
    SetState(fixed);
    if (fix_err) Log(log::Level::kError, "Error executing FixState to machine_state: " + fix_err.text());

    // A failed update check is only reported: the pass goes on with the running program.
    update_ = update::UpdateSelf(state_);
    if (update_.error) Log(log::Level::kWarning, "Error updating self: " + update_.error.text());
    update_checked_ = true;

    if ((state_.Enabled ? EnabledBranch() : InactiveBranch()) == Ending::kRemoved) return Ending::kRemoved;
    Log(log::Level::kInfo, "Cacao");
    return Ending::kCompleted;
  }

  Ending EnabledBranch() {
    // Certificate care first: a machine whose certificate is unreadable or expired
    // disables itself; the rest of this pass still runs as enabled.
    auto disable = [&](const std::string& why, const std::string& event) {
      SetEnabled(false);
      Log(log::Level::kInfo, why);
      log::CaptureMessage(event + state_.MachineID);
      if (base::Error err = CommitState(state_)) {
        Abort("Panic while committing new machine disabled state: " + err.text());
      }
    };
    auto [renew_needed, renew_check_err] = backend::IsCertRenewNeeded();
    renewal_checked_ = true;
    if (renew_check_err) {
      Log(log::Level::kWarning, "Error checking the certificate renew state: " + renew_check_err.text());
      disable("Machine disabled!!! Certificate read error", "Machine auto disabled for certificate error ");
    }
    if (renew_needed) {
      auto [expired, expiry_err] = backend::IsCertExpired();
      if (expiry_err) Log(log::Level::kWarning, "Error checking the certificate expire state: " + expiry_err.text());
      if (!expired) {
        if (base::Error err = backend::RenewCertificate()) {
          Log(log::Level::kWarning, "Error while renewing certificates: " + err.text());
          renew_error_ = err;
        }
      } else {
        disable("Machine disabled!!! Certificate is expired", "Machine auto disabled for certificate expired ");
      }
    }

    auto [conf, conf_err] = backend::GetAgentConf(state_);
    if (conf_err) PushCoreExecutionAndPanic(state_, base::kCoreConfFetchFailed, conf_err.Prefixed("Panic while getting agent conf: "));
    backend_reached_ = true;
    agent_config_ = backend::Render(conf);
    Log(log::Level::kInfo, std::string("Machine is enabled: ") + (conf.Enabled ? "true" : "false"));
    auto [stored, stored_err] = backend::ParseAgentConf(state_, conf);
    if (stored_err) {
      PushCoreExecutionAndPanic(state_, base::kCoreConfNotAccepted,
                                stored_err.Prefixed("Panic while parsing agent conf: "));
    }
    stored_channel_ = stored.UpdateChannel;
    Log(log::Level::kInfo, "Agent configuration: " + agent_config_);
    // Full removal only for a "disabled" meant for this machine: one naming another
    // machine id is a backend mix-up, not a decommission.
    if (!conf.Enabled && conf.MachineID == state_.MachineID) {
      modules::UninstallAll(state_);
      return Ending::kRemoved;
    }

    // The inventory line opens the report's results; its failure shows only there,
    // so a backend that refuses the inventory never stops the modules.
    auto startup_begin = os::Clock::now();
    auto [startup_code, startup_err] = inventory::ManageStartupInfo(state_, conf.SubmitStartupMinute);
    int64_t startup_ms = os::UnixMillis(os::Clock::now()) - os::UnixMillis(startup_begin);
    std::vector<SubmoduleResult> results{
        SubmoduleResult{"startup", startup_ms, startup_code, "I", base::CutBytes(startup_err.text(), records::kReportTextLimit)}};
    // The install lines, then the uninstall lines, after the inventory line.
    for (auto& line : modules::RunModules(conf.ActiveModules, state_)) results.push_back(std::move(line));
    auto to_uninstall = modules::RetriveUninstallModules(conf.ActiveModules);
    for (auto& line : modules::RunUninstallModules(to_uninstall, state_)) results.push_back(std::move(line));
    int64_t core_code = base::kCoreOk;
    base::Error core_error;
    if (update_.error) {
      core_code = base::kCoreUpdateFailed;
      core_error = update_.error.Prefixed("Update self error: ");
    }
    if (renew_error_) {
      core_code = base::kCoreRenewalFailed;
      core_error = renew_error_.Prefixed("Renew certificate error: ");
    }
    if (base::Error err = PushExecution(state_, core_code, results, core_error)) {
      Log(log::Level::kError, "Error submitting execution logs" + err.text());
    } else {
      exit_status_ = base::kExitOk;
    }
    return Ending::kCompleted;
  }

  Ending InactiveBranch() {
    if (auto [code, err] = inventory::ManageStartupInfo(state_, kInactiveStartupMinutes); err) {
      Log(log::Level::kWarning, "Error in ManageStartupInfo for not active agent: " + err.text());
    }
    auto [enabled, enabled_err] = backend::CheckIfEnabled(state_);
    if (enabled_err) {
      Log(log::Level::kError, "Error checking if machine is enabled: " + enabled_err.text());
    } else {
      Log(log::Level::kInfo, std::string("Machine is enabled: ") + (enabled ? "true" : "false"));
      if (!enabled) {
        modules::UninstallAll(state_);
        return Ending::kRemoved;
      }
    }

    auto [activated, activation_err] = backend::CheckActivation(state_);
    backend_reached_ = !enabled_err || !activation_err;
    if (activation_err) Log(log::Level::kError, "Error while checking for agent activation: " + activation_err.text());
    if (activated) {
      SetEnabled(true);
      Log(log::Level::kInfo, "Machine activated!!!");
      if (base::Error err = CommitState(state_)) Abort("Panic while committing new machine state: " + err.text());
    } else {
      Log(log::Level::kInfo, "Machine is not yet activated");
    }
    exit_status_ = base::kExitOk;
    return Ending::kCompleted;
  }

  // Only the pass changes the working state, and every entry after a change carries it.
  void SetState(const AgentState& state) {
    state_ = state;
    logged_state_.Update(state_);
  }
  void SetEnabled(bool enabled) {
    AgentState changed = state_;
    changed.Enabled = enabled;
    SetState(changed);
  }

  void Log(log::Level level, const std::string& message) { log::Log(level, message, log::kCoreModule); }
  [[noreturn]] void Abort(const std::string& message) { log::LogAndAbort(message, log::kCoreModule); }

  int FinalHandler(std::exception_ptr abort) {
    if (abort) {
      std::string text = AbortText(abort);
      if (!(text.size() >= 20 && text.starts_with(base::kSafetyPanicPrefix))) {
        try {
          Abort("Panic due to unknown error: " + text);
        } catch (const base::SafetyAbort& again) {
          WriteLastPass(state_, base::kExitNeedsAttention, Findings());
          return UncaughtAbort(again.text());
        }
      }
    }
    WriteLastPass(state_, exit_status_, Findings());
    log::FlushErrorTracking(os::Scaled(kFinalFlushLimit));
    if (interactive_) {
      g_pass_over = true;
      os::WriteStdout("\nPress 'Enter' to exit...");
      os::AwaitLine();
    }
    return exit_status_;
  }

  PassFindings Findings() const {
    return {update_checked_, update_, renewal_checked_, renew_error_, backend_reached_, agent_config_, stored_channel_};
  }

  AgentState state_;
  // Stamps state_ on every entry of the pass, whoever writes it.
  log::StateScope logged_state_{AgentState{}};
  // What the update check found; the summary takes it.
  update::UpdateCheck update_;
  base::Error renew_error_;
  // For the summary: what the pass got to and what the backend answered.
  bool update_checked_ = false;
  bool renewal_checked_ = false;
  bool backend_reached_ = false;
  std::string agent_config_;
  // The update channel the configuration left in the state file.
  std::optional<std::string> stored_channel_;
  bool interactive_;
  int exit_status_ = base::kExitFailed;
};

}  // namespace

int RunAgent(const std::string& program, const std::vector<std::string>& args) {
  ParseOutcome parsed = ParseCommandLine(args);
  switch (parsed.kind) {
    case ParseOutcome::Kind::kHelp:
      os::WriteStderr(Usage(program));
      return base::kExitOk;
    case ParseOutcome::Kind::kError:
      os::WriteStderr(parsed.complaint + "\n" + Usage(program));
      return base::kExitNeedsAttention;
    case ParseOutcome::Kind::kRun:
      break;
  }
  if (parsed.options.version) {
    os::WriteStdout(VersionLine());
    return base::kExitOk;
  }
  if (parsed.options.show_info) return ShowInfo();
  // Armed first: a pass queued behind another's lock is bounded too.
  ArmPassLimit();
  os::HoldPassLock();
  return Pass(parsed.options.interactive).Run();
}

int EscapedFailure(std::exception_ptr failure) { return UncaughtAbort(AbortText(failure)); }

}  // namespace tovak::core
