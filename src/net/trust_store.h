// Server verification for every HTTPS exchange of the agent: the system's
// trusted roots, or SSL_CERT_FILE / SSL_CERT_DIR when set (as OpenSSL's own
// default paths honour them). The roots are read and parsed once and the one
// store is shared by every connection of the process; it is read again only
// when those variables name other places. Test builds take in-process values
// for the two names (base::ScopedTestSeam) ahead of the environment.
#pragma once

#include "net/tls_objects.h"

namespace tovak::net {

// A new reference to the shared store; the caller owns it.
StorePtr SharedTrustStore();

}  // namespace tovak::net
