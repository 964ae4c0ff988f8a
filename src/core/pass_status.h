// The last-pass summary and metrics at the end of a pass: what the pass did,
// gathered for operators. Writing them never changes the pass.
#pragma once

#include <cstdint>

#include "records/agent_state.h"

namespace tovak::core {

// Writes the summary and the metrics of a pass that ends with exit_status. A
// file that cannot be written costs a warning log entry, nothing else.
void WriteLastPass(const records::AgentState& state, int exit_status);

}  // namespace tovak::core
