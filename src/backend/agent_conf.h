// The agent configuration an enabled machine fetches in every pass, and the
// fetch of a module's own configuration.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "records/agent_state.h"

namespace tovak::backend {

struct AgentModule {
  std::string ModuleName;
  std::string Description;
  std::string ConfigURL;
};

struct AgentBackendConf {
  std::string MachineID;
  int64_t CorvantaID = 0;
  bool Enabled = false;
  std::string AgentChannel;
  int64_t SubmitStartupMinute = 0;
  std::vector<AgentModule> ActiveModules;
};

// Binds the JSON keys of the configuration to out.
base::json::RecordReader AgentBackendConfReader(AgentBackendConf* out);

// {m-1 12345 true beta 1440 [{hello-world desc https://...}]}
std::string Render(const AgentBackendConf& conf);

// Fetches the configuration over mutual TLS; the empty record on failure.
base::Result<AgentBackendConf> GetAgentConf(const records::AgentState& state);

// Stores the configuration's update channel in the state file when it
// differs from the state's (one write), and returns the state as the file
// now holds it: the channel outlives the pass, while the caller's working
// state keeps the channel it started with. On failure the file is as before.
base::Result<records::AgentState> ParseAgentConf(const records::AgentState& state, const AgentBackendConf& conf);

// Fetches a module's configuration envelope as a generic JSON value; an
// accepted answer that is not JSON gives back target unchanged.
base::Result<base::json::Value> RetriveModuleConfig(const std::string& config_url, base::json::Value target);

}  // namespace tovak::backend
