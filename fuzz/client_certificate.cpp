// agent.pem and agent.key as the mutual-TLS client loads them: the input is
// the certificate chain, a NUL byte, then the private key.
#include "fuzz_input.h"
#include "net/client_identity.h"

using namespace tovak;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto [chain, key] = fuzz::SplitAtNul(fuzz::AsText(data, size));
  (void)net::ParseClientIdentity(chain, key);
  return 0;
}
