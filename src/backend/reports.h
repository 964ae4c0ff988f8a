// The two reports a pass sends to the backend: the machine inventory and the
// execution report.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "records/agent_state.h"
#include "records/execution_result.h"

namespace tovak::backend {

// PUTs the inventory body to the backend: over mutual TLS for an enabled
// machine, else through the plain client. On a rejection the debug dump is
// logged and quoted in the failure.
base::Error SubmitStartupInfo(const records::AgentState& state, const base::json::Value& body,
                              const std::function<std::string()>& debug_dump);

// POSTs the report to the backend over mutual TLS (the plain client when the
// machine certificate cannot be loaded).
base::Error SubmitExecutionLogs(const records::ExecutionResult& report, const records::AgentState& state);

}  // namespace tovak::backend
