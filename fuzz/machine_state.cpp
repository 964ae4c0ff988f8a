// The machine state file (.machine_state) as LoadState decodes it. A state
// that decodes must come back unchanged from the agent's own rewrite of it.
#include "core/agent_state.h"
#include "fuzz_input.h"

using namespace tovak;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto [value, parse_err] = base::json::Parse(fuzz::AsText(data, size));
  core::AgentState state;
  if (parse_err || core::DecodeAgentState(value, &state)) return 0;

  core::AgentState again;
  auto [rewritten, reparse_err] = base::json::Parse(base::json::Encode(core::ToJSON(state)));
  if (reparse_err || core::DecodeAgentState(rewritten, &again) || !(again == state)) {
    fuzz::Violated("a rewritten machine state reads back differently");
  }
  core::Render(state);
  return 0;
}
