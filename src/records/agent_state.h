// AgentState: the machine state carried through a pass and written into
// every agent log entry.
#pragma once

#include <string>

#include "base/error.h"
#include "base/json.h"

namespace tovak::records {

struct AgentState {
  std::string MachineID;
  bool Enabled = false;
  std::string Name;
  std::string UpdateChannel;

  friend bool operator==(const AgentState&, const AgentState&) = default;
};

// {"MachineID":...,"Enabled":...,"Name":...,"UpdateChannel":...}
base::json::Value ToJSON(const AgentState& state);
base::Error DecodeAgentState(const base::json::Value& value, AgentState* out);

// The plain rendering: {m-42 true web01 beta}
std::string Render(const AgentState& state);

}  // namespace tovak::records
