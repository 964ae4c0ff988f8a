// The log forwarder's reading of its module configuration: the chosen
// member, then base64 and zlib as ModuleInit applies them.
#include "base/base64.h"
#include "base/zlib.h"
#include "builtin/marvolin_agent/marvolin_agent_module.h"
#include "fuzz_input.h"

using namespace tovak;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto [answer, err] = base::json::Parse(fuzz::AsText(data, size));
  if (err) return 0;
  fuzz::ReadOrAbortModule([&answer] {
    auto chosen = builtin::marvolin_agent::ChooseConfiguration(answer);
    if (!chosen) return;
    auto [compressed, decode_err] = base::DecodeBase64(chosen->encoded);
    if (!decode_err) (void)base::DecompressZlibToString(compressed);
  });
  return 0;
}
