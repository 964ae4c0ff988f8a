// The machine state file /opt/tovakagent/etc/.machine_state.
#pragma once

#include <string>
#include <utility>

#include "base/error.h"
#include "base/result.h"
#include "records/agent_state.h"

namespace tovak::machine {

std::string MachineStatePath();

// The stored state; on failure an empty state and the read or decode failure.
base::Result<records::AgentState> LoadState();

// Replaces the file with the state's compact JSON (atomically; a new file gets 0777 less the umask).
base::Error CommitState(const records::AgentState& state);

// Falls back to the "beta" channel when the stored one is not a known channel,
// committing the change. The returned state is valid also when the commit failed.
base::Result<records::AgentState> FixState(records::AgentState state);

}  // namespace tovak::machine
