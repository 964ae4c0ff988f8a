#include "records/agent_state.h"

namespace tovak::records {

base::json::Value ToJSON(const AgentState& state) {
  base::json::Value v = base::json::Value::object();
  v.get_ref<base::json::Value::object_t&>().reserve(4);
  v["MachineID"] = state.MachineID;
  v["Enabled"] = state.Enabled;
  v["Name"] = state.Name;
  v["UpdateChannel"] = state.UpdateChannel;
  return v;
}

base::Error DecodeAgentState(const base::json::Value& value, AgentState* out) {
  return base::json::RecordReader("AgentState")
      .Text("MachineID", &out->MachineID)
      .Bool("Enabled", &out->Enabled)
      .Text("Name", &out->Name)
      .Text("UpdateChannel", &out->UpdateChannel)
      .Decode(value);
}

std::string Render(const AgentState& state) {
  return "{" + state.MachineID + " " + (state.Enabled ? "true" : "false") + " " + state.Name + " " +
         state.UpdateChannel + "}";
}

}  // namespace tovak::records
