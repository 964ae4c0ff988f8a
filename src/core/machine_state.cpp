/*
 * Reads, writes and repairs the stored agent state, kept as JSON in one file. LoadState and
 * CommitState are the two directions, and FixState commits only when it changed something.
 */
#include "core/machine_state.h"

#include "base/files.h"
#include "base/host.h"
#include "log/agent_log.h"

namespace tovak::core {

std::string MachineStatePath() { return base::HostPath("/opt/tovakagent/etc/.machine_state"); }

std::pair<base::Error, AgentState> LoadState() {
  log::Timed timed("LoadState");
  auto [content, read_err] = base::ReadFile(MachineStatePath());
  if (read_err) return {read_err, AgentState{}};
  AgentState state;
  auto [value, parse_err] = base::json::Parse(content);
  if (parse_err) return {parse_err, AgentState{}};
  // Decoding may have filled part of state before failing, so a fresh one is returned instead.
  if (base::Error err = DecodeAgentState(value, &state)) return {err, AgentState{}};
  return {base::Error(), state};
}

base::Error CommitState(const AgentState& state) {
  log::Timed timed("CommitState");
  return base::WriteFileAtomic(MachineStatePath(), base::json::Encode(ToJSON(state)));
}

std::pair<base::Error, AgentState> FixState(AgentState state) {
  log::Timed timed("FixState");
  const std::string& channel = state.UpdateChannel;
  // The match is exact: "Beta" or an empty channel is replaced.
  if (channel == "quality" || channel == "beta" || channel == "production") return {base::Error(), state};
  // Logged before the assignment, so the state passed along still holds the rejected channel.
  log::Log(4, "Fixing UpdateChannel state", "tovakagent-core", state);
  state.UpdateChannel = "beta";
  return {CommitState(state), state};
}

}  // namespace tovak::core
