// The machine state file /opt/tovakagent/etc/.machine_state.
#pragma once

#include <string>
#include <utility>

#include "base/error.h"
#include "core/agent_state.h"

namespace tovak::core {

std::string MachineStatePath();

// The stored state; on failure an empty state and the read or decode failure.
std::pair<base::Error, AgentState> LoadState();

// Replaces the file with the state's compact JSON (atomically; a new file gets 0777 less the umask).
base::Error CommitState(const AgentState& state);

// Falls back to the "beta" channel when the stored one is not a known channel,
// committing the change. The returned state is valid also when the commit failed.
std::pair<base::Error, AgentState> FixState(AgentState state);

}  // namespace tovak::core
