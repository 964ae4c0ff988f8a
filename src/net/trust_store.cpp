#include "net/trust_store.h"

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>

#include <openssl/err.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#ifdef TOVAK_TEST_HOOKS
#include "base/test_seams.h"
#endif

namespace tovak::net {
namespace {

// Where the roots come from: a file and a directory, empty for OpenSSL's
// default. Tests may set them in-process instead of in the environment.
struct TrustSource {
  std::string file;
  std::string dir;
  bool from_test_seam = false;

  bool operator==(const TrustSource&) const = default;
};

std::string EnvValue(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

TrustSource WantedSource() {
  TrustSource want{EnvValue("SSL_CERT_FILE"), EnvValue("SSL_CERT_DIR")};
#ifdef TOVAK_TEST_HOOKS
  // An in-process value replaces the variable; an empty one means unset.
  std::optional<std::string> file = base::TestSeamForTesting("SSL_CERT_FILE");
  std::optional<std::string> dir = base::TestSeamForTesting("SSL_CERT_DIR");
  if (file) want.file = *file;
  if (dir) want.dir = *dir;
  want.from_test_seam = file.has_value() || dir.has_value();
#endif
  return want;
}

// The store for a source. Unreadable places count as empty, as OpenSSL's
// default paths do.
StorePtr LoadStore(const TrustSource& source) {
  StorePtr store(X509_STORE_new());
  if (!store) return nullptr;
  if (!source.from_test_seam) {
    // The default file is parsed whole here; the directory is looked up lazily by hash.
    X509_STORE_set_default_paths(store.get());
  } else {
    const std::string file = source.file.empty() ? X509_get_default_cert_file() : source.file;
    const std::string dir = source.dir.empty() ? X509_get_default_cert_dir() : source.dir;
    if (X509_LOOKUP* lookup = X509_STORE_add_lookup(store.get(), X509_LOOKUP_file())) {
      X509_LOOKUP_load_file(lookup, file.c_str(), X509_FILETYPE_PEM);
    }
    if (X509_LOOKUP* lookup = X509_STORE_add_lookup(store.get(), X509_LOOKUP_hash_dir())) {
      X509_LOOKUP_add_dir(lookup, dir.c_str(), X509_FILETYPE_PEM);
    }
  }
  ERR_clear_error();
  // A certificate works out its extensions on first use and keeps them. Done
  // here, once, under the store's mutex, rather than by the first verifying
  // connections of several threads at the same moment.
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store.get());
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    if (X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i))) X509_check_purpose(cert, -1, 0);
  }
  return store;
}

}  // namespace

StorePtr SharedTrustStore() {
  // Never destroyed: an exchange on a task that outlives main (the
  // error-tracking sender) may still be using it while the process exits.
  struct Shared {
    std::mutex mu;
    StorePtr store;
    TrustSource source;
  };
  static Shared* const shared = new Shared;
  std::lock_guard lock(shared->mu);
  TrustSource want = WantedSource();
  if (!shared->store || want != shared->source) {
    StorePtr fresh = LoadStore(want);
    if (!fresh) return nullptr;
    shared->store = std::move(fresh);
    shared->source = std::move(want);
  }
  X509_STORE_up_ref(shared->store.get());
  return StorePtr(shared->store.get());
}

}  // namespace tovak::net
