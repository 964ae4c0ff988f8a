// The agent configuration answer, decoded as GetAgentConf decodes it, and
// its plain rendering in log lines.
#include "backend/agent_conf.h"
#include "fuzz_input.h"

using namespace tovak;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  backend::AgentBackendConf conf;
  if (backend::AgentBackendConfReader(&conf).DecodeText(fuzz::AsText(data, size))) return 0;
  backend::Render(conf);
  return 0;
}
