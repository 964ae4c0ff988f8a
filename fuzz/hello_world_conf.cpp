// The sample module's reading of its module configuration.
#include "builtin/hello_world/hello_world_module.h"
#include "fuzz_input.h"

using namespace tovak;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto [answer, err] = base::json::Parse(fuzz::AsText(data, size));
  if (err) return 0;
  fuzz::ReadOrAbortModule([&answer] { (void)builtin::hello_world::ReadSettings(std::move(answer)); });
  return 0;
}
