// agent.pem as the certificate checks and the corvanta-ID readers read it:
// the first PEM block as X.509.
#include "backend/machine_certificate.h"
#include "fuzz_input.h"

using namespace tovak;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)backend::ParseMachineCertificate(std::string(fuzz::AsText(data, size)));
  return 0;
}
