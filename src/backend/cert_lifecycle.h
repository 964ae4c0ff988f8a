// Care of the machine certificate in every enabled pass: is renewal due, has
// the certificate expired, and the renewal itself.
#pragma once

#include <cstdint>
#include <utility>

#include "backend/machine_certificate.h"
#include "base/error.h"
#include "base/result.h"
#include "os/clock.h"

namespace tovak::backend {

// The whole-second quantities the checks compare and log.
struct CertificateAge {
  int64_t elapsed = 0;              // now minus not before, fraction dropped towards zero
  int64_t validity = 0;             // not after minus not before
  int64_t renew_threshold = 0;      // validity halved, fraction dropped
  int64_t days_to_start_renew = 0;  // 95 minus whole days elapsed; for the log only
};

CertificateAge MeasureCertificate(const MachineCertificate& cert, os::TimePoint now);

// True once more than half the validity has passed. The flag is false
// whenever a failure is returned.
base::Result<bool> IsCertRenewNeeded(os::TimePoint now = os::Clock::now());

// True once the whole validity has passed; false whenever a failure is returned.
base::Result<bool> IsCertExpired(os::TimePoint now = os::Clock::now());

// Asks the backend, over mutual TLS, for a new certificate of the key already
// on the machine and puts it in place of agent.pem, keeping the former one as
// agent.pem.old. agent.key and agent.ca are not touched. On any failure
// agent.pem is left as it was.
base::Error RenewCertificate();

}  // namespace tovak::backend
