#include "net/trust_store.h"

#include <cstdlib>
#include <mutex>
#include <string>

#include <openssl/err.h>

namespace tovak::net {
namespace {

std::string EnvValue(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

}  // namespace

StorePtr SharedTrustStore() {
  // Never destroyed: an exchange on a task that outlives main (the
  // error-tracking sender) may still be using it while the process exits.
  struct Shared {
    std::mutex mu;
    StorePtr store;
    std::string file;
    std::string dir;
  };
  static Shared* const shared = new Shared;
  auto& [mu, store, file, dir] = *shared;
  std::lock_guard lock(mu);
  std::string want_file = EnvValue("SSL_CERT_FILE");
  std::string want_dir = EnvValue("SSL_CERT_DIR");
  if (!store || want_file != file || want_dir != dir) {
    StorePtr fresh(X509_STORE_new());
    if (!fresh) return nullptr;
    // The default file is parsed whole here; the directory is looked up lazily by hash.
    X509_STORE_set_default_paths(fresh.get());
    ERR_clear_error();
    store = std::move(fresh);
    file = std::move(want_file);
    dir = std::move(want_dir);
  }
  X509_STORE_up_ref(store.get());
  return StorePtr(store.get());
}

}  // namespace tovak::net
