#include "backend/reports.h"

#include "backend/endpoints.h"
#include "backend/http_client.h"
#include "backend/url.h"
#include "base/text.h"
#include "log/agent_log.h"

namespace tovak::backend {
base::Error SubmitStartupInfo(const records::AgentState& state, const base::json::Value& body,
                              const std::function<std::string()>& debug_dump) {
  log::Timed timed("SubmitStartupInfo");
  Client client = ConfigureClientBase();
  if (state.Enabled) {
    auto [mtls, err] = ConfigureClientMTLS();
    if (err) return err;
    client = std::move(mtls);
  }
  Request request{.method = "PUT",
                  .url = BackendEndpoint("/agent/agent/") + EscapePathSegment(state.MachineID) + "/startupinfo/" +
                         "linux" + "/",
                  .body = body};
  auto [response, err] = client.Do(request);
  if (err) return err;
  if (IsAccepted(response.status_code)) return base::Error();
  std::string dump = debug_dump();
  log::Log(log::Level::kInfo, "Submitted error startupinfo body: " + dump, log::kCoreModule);
  return RejectedAnswer("startupinfo", base::QuotedBody(response.body) + " - body: " + base::CutBytes(dump, 200));
}

base::Error SubmitExecutionLogs(const records::ExecutionResult& report, const records::AgentState& state) {
  log::Timed timed("SubmitExecutionLogs");
  // Without a loadable certificate the report still goes out, through the plain client.
  auto [client, ignored] = ConfigureClientMTLS();
  Request request{.method = "POST",
                  .url = BackendEndpoint("/agent/agent/{machineID}/log/"),
                  .machine_id = state.MachineID,
                  .body = ToJSON(report)};
  auto [response, err] = client.Do(request);
  if (err) return err;
  if (IsAccepted(response.status_code)) return base::Error();
  std::string rendering = RenderSource(report);
  log::Log(log::Level::kInfo, "Submitted error executionResult body: " + rendering, log::kCoreModule);
  return RejectedAnswer("submit execution log",
                        base::QuotedBody(response.body) + " - body: " + base::CutBytes(rendering, 200));
}

}  // namespace tovak::backend
