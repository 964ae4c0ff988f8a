// The execution report's records: one line per unit of work of an enabled
// pass, and the report that carries them to the backend.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"

namespace tovak::records {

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

}  // namespace tovak::records
