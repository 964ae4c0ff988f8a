// The error-tracking DSN, and the address and header made of it.
#include "tracking/dsn.h"
#include "fuzz_input.h"

using namespace tovak;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto [dsn, err] = tracking::ParseDsn(std::string(fuzz::AsText(data, size)));
  if (err) return 0;
  dsn.EnvelopeURL();
  dsn.AuthHeader("tovakagent/1");
  return 0;
}
