// The certificate answer of activation and renewal, and the agent.pem made
// of it as the certificate checks read it back.
#include "backend/enrolment.h"
#include "backend/machine_certificate.h"
#include "fuzz_input.h"

using namespace tovak;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  backend::AgentCertificate cert;
  if (backend::CertificateReader(&cert).DecodeText(fuzz::AsText(data, size))) return 0;
  (void)backend::ParseMachineCertificate(backend::AgentPemContent(cert));
  return 0;
}
