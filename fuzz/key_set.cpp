// The key set (tovakagent-updater.bin.keys) a channel publishes: decoded, then
// checked against its own root as a stored one is.
#include "update/key_set.h"
#include "fuzz_input.h"

using namespace tovak;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto [set, err] = update::DecodeKeySet(fuzz::AsText(data, size));
  if (!err) (void)update::CheckKeySetSignedBy(set, set.Root);
  return 0;
}
