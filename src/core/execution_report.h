// The execution report: one line per unit of work of an enabled pass, sent
// to the backend at the end of the pass.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "core/agent_state.h"

namespace tovak::core {

// Texts in report lines are cut to this many bytes.
inline constexpr size_t kReportTextLimit = 510;

struct SubmoduleResult {
  std::string Submodule;
  int64_t Duration = 0;  // milliseconds
  int64_t ExitCode = 0;
  std::string Type;  // "I" install/run, "U" uninstall
  std::string ErrMessage;
};

struct ExecutionResult {
  std::string UUID;
  std::string Machine;
  std::string AgentVersion;
  std::vector<SubmoduleResult> Submodules;
};

base::json::Value ToJSON(const SubmoduleResult& line);
base::json::Value ToJSON(const ExecutionResult& report);

// Plain renderings: {tovakagent-core 12 0 I } and {uuid m-1 1.0 [{...} {...}]}.
std::string Render(const SubmoduleResult& line);
std::string Render(const ExecutionResult& report);

// Source-like rendering: libs.ExecutionResult{UUID:"...", ..., Submodules:[]libs.SubmoduleResult{...}}.
std::string RenderSource(const ExecutionResult& report);

// Sends the report: the core line (code, error, age of the process) first,
// then the caller's lines. Returns a failure unless the backend accepted it.
base::Error PushExecution(const AgentState& state, int64_t core_code, const std::vector<SubmoduleResult>& lines,
                          const base::Error& core_error);

// Sends a core-only report, then raises the safety abort with the error's text.
[[noreturn]] void PushCoreExecutionAndPanic(const AgentState& state, int64_t core_code, const base::Error& error);

// POSTs the report to the backend over mutual TLS (the plain client when the
// machine certificate cannot be loaded).
base::Error SubmitExecutionLogs(const ExecutionResult& report, const AgentState& state);

}  // namespace tovak::core
