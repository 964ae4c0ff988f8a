// The published checksum file (tovakagent-updater.bin.md5) of the self-update.
#include "fuzz_input.h"
#include "update/update_self.h"

using namespace tovak;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  update::MD5Check published;
  (void)update::DecodeMD5Check(fuzz::AsText(data, size), &published);
  return 0;
}
