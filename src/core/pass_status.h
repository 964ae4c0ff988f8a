// The last-pass summary and metrics at the end of a pass: what the pass did,
// gathered for operators. Writing them never changes the pass.
#pragma once

#include <cstdint>
#include <string>

#include "records/agent_state.h"

namespace tovak::core {

// Writes the summary and the metrics of a pass that ends with exit_status.
// program_md5 is the program's MD5 as the update check computed it; empty
// when the check did not get that far, and the program is hashed here. A file
// that cannot be written costs a warning log entry, nothing else.
void WriteLastPass(const records::AgentState& state, int exit_status, const std::string& program_md5 = "");

// The same for a pass stopped at its time limit, from whatever thread stops
// it: the machine state is read again and the report left out, as the pass's
// own thread may still be working on both.
void WriteStoppedPass(int exit_status);

}  // namespace tovak::core
