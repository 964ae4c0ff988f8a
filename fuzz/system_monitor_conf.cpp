// The system monitor's reading of its module configuration, then base64
// and zlib as ModuleInit applies them.
#include "base/base64.h"
#include "base/zlib.h"
#include "builtin/system_monitor/system_monitor_module.h"
#include "fuzz_input.h"

using namespace tovak;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto [answer, err] = base::json::Parse(fuzz::AsText(data, size));
  if (err) return 0;
  fuzz::ReadOrAbortModule([&answer] {
    auto [compressed, decode_err] = base::DecodeBase64(builtin::system_monitor::ConfigurationText(answer));
    if (!decode_err) (void)base::DecompressZlibToString(compressed);
  });
  return 0;
}
