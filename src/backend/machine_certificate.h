// The machine certificate as the checks and the corvanta-ID readers see it:
// the first PEM block of agent.pem, whatever its label, as X.509.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/result.h"

namespace tovak::backend {

struct MachineCertificate {
  int64_t not_before = 0;  // seconds since the epoch
  int64_t not_after = 0;
  std::string common_name;  // of the subject; empty when it has none
};

// Parses the first PEM block of a PEM text.
base::Result<MachineCertificate> ParseMachineCertificate(const std::string& pem_text);

// Reads /opt/tovakagent/etc/agent.pem.
base::Result<MachineCertificate> ReadMachineCertificate();

// The subject common name of the machine certificate, unchanged. Both names
// are in use (error tracking, the modules); they are the same reader.
base::Result<std::string> GetCorvantaIDFromCert();
inline base::Result<std::string> GetCorvantaIDfromCert() { return GetCorvantaIDFromCert(); }

}  // namespace tovak::backend
