// A module-configuration envelope, decoded as a generic value. The agent
// writes such values out again (hello-world's settings): what it writes
// must read back as the same value.
#include "base/json.h"
#include "fuzz_input.h"

using namespace tovak;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto [value, err] = base::json::Parse(fuzz::AsText(data, size));
  if (err) return 0;
  auto [again, reparse_err] = base::json::Parse(base::json::Encode(value));
  if (reparse_err || again != value) fuzz::Violated("an encoded envelope reads back differently");
  return 0;
}
