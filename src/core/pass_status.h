// The last-pass summary and metrics at the end of a pass: what the pass did,
// gathered for operators. Writing them never changes the pass.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "records/agent_state.h"
#include "update/update_self.h"

namespace tovak::core {

// What the run cycle learnt in a pass for the summary, beside its report.
struct PassFindings {
  // What the update check found, once it ran. Without the program's MD5 from
  // it, the program is hashed when the summary is written.
  bool update_checked = false;
  update::UpdateCheck update;
  // The certificate's renewal state was checked (an enabled pass);
  // renew_error is the failure of a renewal that was tried.
  bool renewal_checked = false;
  base::Error renew_error;
  // The backend answered what the pass needed: the configuration, or on a
  // machine not yet enabled the enabled or the activation check.
  bool backend_reached = false;
  // The agent configuration as the agent log renders it; "" when none came.
  std::string agent_config;
  // The update channel the configuration stored for the next passes; none
  // when the configuration was not stored (the working state's channel stands).
  std::optional<std::string> stored_channel;
};

// Writes the summary and the metrics of a pass that ends with exit_status. A
// file that cannot be written costs a warning log entry, nothing else.
void WriteLastPass(const records::AgentState& state, int exit_status, const PassFindings& findings = {});

// The same for a pass stopped at its time limit, from whatever thread stops
// it: the machine state is read again and the report left out, as the pass's
// own thread may still be working on both.
void WriteStoppedPass(int exit_status);

}  // namespace tovak::core
