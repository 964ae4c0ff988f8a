// The machine state file (.machine_state) as LoadState decodes it. A state
// that decodes must come back unchanged from the agent's own rewrite of it.
#include "fuzz_input.h"
#include "records/agent_state.h"

using namespace tovak;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto [value, parse_err] = base::json::Parse(fuzz::AsText(data, size));
  records::AgentState state;
  if (parse_err || records::DecodeAgentState(value, &state)) return 0;

  records::AgentState again;
  auto [rewritten, reparse_err] = base::json::Parse(base::json::Encode(records::ToJSON(state)));
  if (reparse_err || records::DecodeAgentState(rewritten, &again) || !(again == state)) {
    fuzz::Violated("a rewritten machine state reads back differently");
  }
  records::Render(state);
  return 0;
}
