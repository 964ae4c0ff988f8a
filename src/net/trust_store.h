// Server verification for every HTTPS exchange of the agent: SSL_CERT_FILE /
// SSL_CERT_DIR when either is set, else the first CA bundle found among the
// distributions' usual places, else their hashed certificate directories. A
// self-contained program cannot rely on OpenSSL's build-time directory, which
// another distribution does not have. The roots are read and parsed once and
// the one store is shared by every connection of the process; it is read
// again only when those variables (or, in a test build, TOVAK_TEST_ROOT) name
// other places. Test builds take in-process values for the two names
// (os::ScopedTestSeam) ahead of the environment.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "net/tls_objects.h"

namespace tovak::net {

// Where the roots are read from: a bundle file and/or hashed directories.
struct TrustPlaces {
  std::string file;
  std::vector<std::string> dirs;
  // Bundles passed over on the way because they hold no certificate.
  std::vector<std::string> skipped;

  bool operator==(const TrustPlaces&) const = default;
};

// The places the roots come from now. A file or directory that
// SSL_CERT_FILE or SSL_CERT_DIR names and that is missing or holds no
// certificate fails, naming the variable and the place; without them an
// empty bundle is passed over for the next place (SharedTrustStore warns),
// and when none of the usual places gives roots the failure names every
// place tried.
base::Result<TrustPlaces> FindTrustPlaces();

// A new reference to the shared store; the caller owns it. Fails as
// FindTrustPlaces does.
base::Result<StorePtr> SharedTrustStore();

}  // namespace tovak::net
