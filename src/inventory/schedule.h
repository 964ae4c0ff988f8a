// When the inventory goes to the backend: on a change of its fingerprints or
// once the interval since the last submission has passed.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/result.h"
#include "inventory/startup_info.h"
#include "records/agent_state.h"

namespace tovak::inventory {

// Result codes of ManageStartupInfo.
inline constexpr int64_t kStartupDone = 0;           // sent, or not due
inline constexpr int64_t kStartupStateWriteFailed = 4;
inline constexpr int64_t kStartupStateReadFailed = 5;
inline constexpr int64_t kStartupCollectFailed = 6;
inline constexpr int64_t kStartupSubmitFailed = 7;

// One pass of the schedule: creates a back-dated state file on a new
// machine, collects the inventory and sends it when due, recording the
// submission before it is attempted. Returns the failure and a result code.
base::Result<int64_t> ManageStartupInfo(const records::AgentState& state, int64_t interval_minutes);

// What ManageStartupInfo did in this process, for the last-pass summary:
// when the backend accepted an inventory (Unix seconds; 0 none), and the host
// condition that kept the inventory from being collected ("" none).
struct InventoryOutcome {
  int64_t sent_at = 0;
  std::string condition;
};
InventoryOutcome LastInventoryOutcome();

}  // namespace tovak::inventory
