// base64 and zlib, each on its own and chained as the module configurations use them.
#include "base/base64.h"
#include "base/zlib.h"
#include "fuzz_input.h"

using namespace tovak;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::AsText(data, size);
  (void)base::DecompressZlibToString(text);
  auto [compressed, err] = base::DecodeBase64(text);
  if (!err) (void)base::DecompressZlibToString(compressed);
  return 0;
}
