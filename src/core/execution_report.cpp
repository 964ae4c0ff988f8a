// Sending the execution report.
#include "core/execution_report.h"

#include "backend/endpoints.h"
#include "backend/http_client.h"
#include "base/abort.h"
#include "base/clock.h"
#include "base/text.h"
#include "environments.h"
#include "log/agent_log.h"

namespace tovak::core {
namespace {

constexpr char kCore[] = "tovakagent-core";

}  // namespace

base::Error PushExecution(const AgentState& state, int64_t core_code, const std::vector<SubmoduleResult>& lines,
                          const base::Error& core_error) {
  ExecutionResult report{log::ExecutionUUID(), state.MachineID, AGENT_SHORT_SHA, {}};
  std::string core_message;
  if (core_error) {
    log::Log(3, "Pushing error execution: " + core_error.text(), kCore, state);
    core_message = base::CutBytes(core_error.text(), kReportTextLimit);
  }
  int64_t age = base::UnixMillis(base::Clock::now()) - base::UnixMillis(log::ExecutionStart());
  report.Submodules.push_back(SubmoduleResult{kCore, age, core_code, "I", core_message});
  report.Submodules.insert(report.Submodules.end(), lines.begin(), lines.end());
  log::Log(4, "Execution result: " + Render(report), kCore, state);
  return SubmitExecutionLogs(report, state);
}

void PushCoreExecutionAndPanic(const AgentState& state, int64_t core_code, const base::Error& error) {
  if (base::Error err = PushExecution(state, core_code, {}, error)) {
    log::Log(2, "Error submitting execution logs" + err.text(), kCore, state);
    log::Log(2, error.text(), kCore, state);
  }
  throw base::SafetyAbort(base::kSafetyPanicPrefix + error.text());
}

base::Error SubmitExecutionLogs(const ExecutionResult& report, const AgentState& state) {
  log::Timed timed("SubmitExecutionLogs");
  // Without a loadable certificate the report still goes out, through the plain client.
  auto [client, ignored] = backend::ConfigureClientMTLS();
  backend::Request request{.method = "POST",
                           .url = backend::BackendEndpoint("/agent/agent/{machineID}/log/"),
                           .machine_id = state.MachineID,
                           .body = ToJSON(report)};
  auto [response, err] = client.Do(request);
  if (err) return err;
  if (backend::IsAccepted(response.status_code)) return base::Error();
  std::string rendering = RenderSource(report);
  log::Log(4, "Submitted error executionResult body: " + rendering, kCore, state);
  return base::Error("Received a not valid return code from submit execution log service: " +
                     base::QuotedBody(response.body) + " - body: " + base::CutBytes(rendering, 200));
}

}  // namespace tovak::core
