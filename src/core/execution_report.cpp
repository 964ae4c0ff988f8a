// Sending the execution report.
#include "core/execution_report.h"

#include "backend/reports.h"
#include "base/abort.h"
#include "base/text.h"
#include "environments.h"
#include "log/agent_log.h"
#include "os/clock.h"

namespace tovak::core {
namespace {

// One pass sends at most one report, on the main thread.
std::optional<SentReport>& LastReport() {
  static std::optional<SentReport> last;
  return last;
}

}  // namespace

// Hands out a copy, empty until PushExecution has stored a report.
std::optional<SentReport> LastSentReport() { return LastReport(); }

base::Error PushExecution(const records::AgentState& state, int64_t core_code,
                          const std::vector<records::SubmoduleResult>& lines, const base::Error& core_error) {
  records::ExecutionResult report{log::ExecutionUUID(), state.MachineID, AGENT_SHORT_SHA, {}};
  std::string core_message;
  if (core_error) {
    log::Log(log::Level::kWarning, "Pushing error execution: " + core_error.text(), log::kCoreModule);
    core_message = base::CutBytes(core_error.text(), records::kReportTextLimit);
  }
  int64_t age = os::UnixMillis(os::Clock::now()) - os::UnixMillis(log::ExecutionStart());
  report.Submodules.push_back(records::SubmoduleResult{log::kCoreModule, age, core_code, "I", core_message});
  report.Submodules.insert(report.Submodules.end(), lines.begin(), lines.end());
  log::Log(log::Level::kInfo, "Execution result: " + Render(report), log::kCoreModule);
  base::Error err = backend::SubmitExecutionLogs(report, state);
  LastReport() = SentReport{report, !err};
  return err;
}

void PushCoreExecutionAndPanic(const records::AgentState& state, int64_t core_code, const base::Error& error) {
  if (base::Error err = PushExecution(state, core_code, {}, error)) {
    log::Log(log::Level::kError, "Error submitting execution logs" + err.text(), log::kCoreModule);
    log::Log(log::Level::kError, error.text(), log::kCoreModule);
  }
  throw base::SafetyAbort(base::kSafetyPanicPrefix + error.text());
}

}  // namespace tovak::core
