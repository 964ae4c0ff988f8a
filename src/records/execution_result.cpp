// Encodings and log renderings of the execution report.
#include "records/execution_result.h"
#include "base/text.h"

namespace tovak::records {

base::json::Value ToJSON(const SubmoduleResult& line) {
  base::json::Value v = base::json::Value::object();
  v["submodule"] = line.Submodule;
  v["duration"] = line.Duration;
  v["exit_code"] = line.ExitCode;
  v["type"] = line.Type;
  v["err_message"] = line.ErrMessage;
  return v;
}

base::json::Value ToJSON(const ExecutionResult& report) {
  base::json::Value lines = base::json::Value::array();
  for (const auto& line : report.Submodules) lines.push_back(ToJSON(line));
  base::json::Value v = base::json::Value::object();
  v["uuid"] = report.UUID;
  v["machine"] = report.Machine;
  v["agent_version"] = report.AgentVersion;
  v["submodules"] = std::move(lines);
  return v;
}

std::string Render(const SubmoduleResult& line) {
  return "{" + line.Submodule + " " + std::to_string(line.Duration) + " " + std::to_string(line.ExitCode) + " " +
         line.Type + " " + line.ErrMessage + "}";
}

std::string Render(const ExecutionResult& report) {
  std::string lines;
  for (const auto& line : report.Submodules) {
    if (!lines.empty()) lines += ' ';
    lines += Render(line);
  }
  return "{" + report.UUID + " " + report.Machine + " " + report.AgentVersion + " [" + lines + "]}";
}

std::string RenderSource(const ExecutionResult& report) {
  using base::QuoteLiteral;
  std::string lines;
  for (const auto& l : report.Submodules) {
    lines += (lines.empty() ? "" : ", ") + std::string("libs.SubmoduleResult{Submodule:") + QuoteLiteral(l.Submodule) +
             ", Duration:" + std::to_string(l.Duration) + ", ExitCode:" + std::to_string(l.ExitCode) +
             ", Type:" + QuoteLiteral(l.Type) + ", ErrMessage:" + QuoteLiteral(l.ErrMessage) + "}";
  }
  return "libs.ExecutionResult{UUID:" + QuoteLiteral(report.UUID) + ", Machine:" + QuoteLiteral(report.Machine) +
         ", AgentVersion:" + QuoteLiteral(report.AgentVersion) + ", Submodules:[]libs.SubmoduleResult{" + lines + "}}";
}

}  // namespace tovak::records
