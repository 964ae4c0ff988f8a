#include "machine/machine_state.h"

#include "log/agent_log.h"
#include "os/files.h"
#include "os/host.h"
#include "os/layout.h"

namespace tovak::machine {

std::string MachineStatePath() { return os::layout::EtcFile(".machine_state"); }

base::Result<records::AgentState> LoadState() {
  log::Timed timed("LoadState");
  auto [content, read_err] = os::ReadFile(MachineStatePath(), os::kSmallFileLimit);
  if (read_err) return {records::AgentState{}, read_err};
  records::AgentState state;
  auto [value, parse_err] = base::json::Parse(content);
  if (parse_err) return {records::AgentState{}, parse_err};
  if (base::Error err = records::DecodeAgentState(value, &state)) return {records::AgentState{}, err};
  return {state, base::Error()};
}

base::Error CommitState(const records::AgentState& state) {
  log::Timed timed("CommitState");
  return os::WriteFileAtomic(MachineStatePath(), base::json::Encode(records::ToJSON(state)));
}

base::Result<records::AgentState> FixState(records::AgentState state) {
  log::Timed timed("FixState");
  const std::string& channel = state.UpdateChannel;
  if (channel == "quality" || channel == "beta" || channel == "production") return {state, base::Error()};
  log::Log(log::Level::kInfo, "Fixing UpdateChannel state", log::kCoreModule);
  state.UpdateChannel = "beta";
  return {state, CommitState(state)};
}

}  // namespace tovak::machine
