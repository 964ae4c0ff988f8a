// The execution report of an enabled pass: the core line first, then the
// pass's lines, sent to the backend at the end of the pass.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/error.h"
#include "records/agent_state.h"
#include "records/execution_result.h"

namespace tovak::core {

// Sends the report: the core line (code, error, age of the process) first,
// then the caller's lines. Returns a failure unless the backend accepted it.
base::Error PushExecution(const records::AgentState& state, int64_t core_code,
                          const std::vector<records::SubmoduleResult>& lines, const base::Error& core_error);

// The last report this process sent, and whether the backend accepted it.
struct SentReport {
  records::ExecutionResult report;
  bool accepted = false;
};
std::optional<SentReport> LastSentReport();

// Sends a core-only report, then raises the safety abort with the error's text.
[[noreturn]] void PushCoreExecutionAndPanic(const records::AgentState& state, int64_t core_code,
                                            const base::Error& error);

}  // namespace tovak::core
