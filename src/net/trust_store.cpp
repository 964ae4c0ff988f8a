#include "net/trust_store.h"

#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <mutex>
#include <optional>
#include <string>
#include <sys/stat.h>

#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include "net/bundle_lookup.h"
#include "os/host.h"
#ifdef TOVAK_TEST_HOOKS
#include "os/test_seams.h"
#endif

namespace tovak::net {
namespace {

using base::Error;

// The distributions' CA bundles (Debian and Ubuntu, RHEL-family, the RHEL
// extracted store, SUSE, Alpine and Arch, older RHEL), first found wins.
constexpr const char* kBundles[] = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
    "/etc/ssl/ca-bundle.pem",
    "/etc/ssl/cert.pem",
    "/etc/pki/tls/cacert.pem",
};
// Directories of certificates named by subject hash, when no bundle exists.
constexpr const char* kHashedDirs[] = {"/etc/ssl/certs", "/etc/pki/tls/certs"};

// What the variables ask for, and the root the usual places are under.
struct TrustSource {
  std::string file;
  std::string dir;
  std::string root;

  bool operator==(const TrustSource&) const = default;
};

std::string EnvValue(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

TrustSource WantedSource() {
  TrustSource want{EnvValue("SSL_CERT_FILE"), EnvValue("SSL_CERT_DIR"), os::HostPath("/")};
#ifdef TOVAK_TEST_HOOKS
  // An in-process value replaces the variable; an empty one means unset.
  if (std::optional<std::string> file = os::TestSeamForTesting("SSL_CERT_FILE")) want.file = *file;
  if (std::optional<std::string> dir = os::TestSeamForTesting("SSL_CERT_DIR")) want.dir = *dir;
#endif
  return want;
}

bool IsRegularFile(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// "5ed36f99.0": eight hex digits, a dot, a number.
bool IsHashName(const char* name) {
  size_t n = std::strlen(name);
  if (n < 10 || name[8] != '.') return false;
  for (size_t i = 0; i < n; ++i) {
    if (i == 8) continue;
    bool ok = i < 8 ? std::strchr("0123456789abcdef", name[i]) != nullptr : name[i] >= '0' && name[i] <= '9';
    if (!ok) return false;
  }
  return true;
}

// A directory OpenSSL can look roots up in: it holds at least one hash name.
bool IsHashedDir(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return false;
  bool hashed = false;
  while (const dirent* entry = ::readdir(dir)) {
    if (IsHashName(entry->d_name)) {
      hashed = true;
      break;
    }
  }
  ::closedir(dir);
  return hashed;
}

std::string Joined(const std::vector<std::string>& items) {
  std::string text;
  for (const std::string& item : items) text += (text.empty() ? "" : ", ") + item;
  return text;
}

base::Result<TrustPlaces> PlacesFor(const TrustSource& source) {
  // The variables name the roots, as OpenSSL's own default paths honour them.
  if (!source.file.empty() || !source.dir.empty()) {
    TrustPlaces places{source.file, {}};
    if (!source.dir.empty()) places.dirs.push_back(source.dir);
    return places;
  }
  std::vector<std::string> bundles;
  for (const char* bundle : kBundles) {
    bundles.push_back(os::HostPath(bundle));
    if (IsRegularFile(bundles.back())) return TrustPlaces{bundles.back(), {}};
  }
  TrustPlaces places;
  std::vector<std::string> dirs;
  for (const char* dir : kHashedDirs) {
    dirs.push_back(os::HostPath(dir));
    if (IsHashedDir(dirs.back())) places.dirs.push_back(dirs.back());
  }
  if (!places.dirs.empty()) return places;
  return Error("no root certificates to verify servers with: none of the CA bundles " + Joined(bundles) +
               " exists, nor a hashed certificate directory " + Joined(dirs) +
               "; SSL_CERT_FILE or SSL_CERT_DIR may name another place");
}

// The store for those places. Unreadable ones count as empty, as OpenSSL's
// default paths do.
StorePtr LoadStore(const TrustPlaces& places) {
  StorePtr store(X509_STORE_new());
  if (!store) return nullptr;
  // A bundle, like a directory, is read only for the roots a handshake asks for.
  if (!places.file.empty() && !AddBundleLookup(store.get(), places.file)) return nullptr;
  if (!places.dirs.empty()) {
    // A directory is looked up lazily by hash.
    if (X509_LOOKUP* lookup = X509_STORE_add_lookup(store.get(), X509_LOOKUP_hash_dir())) {
      for (const std::string& dir : places.dirs) X509_LOOKUP_add_dir(lookup, dir.c_str(), X509_FILETYPE_PEM);
    }
  }
  ERR_clear_error();
  return store;
}

}  // namespace

base::Result<TrustPlaces> FindTrustPlaces() { return PlacesFor(WantedSource()); }

base::Result<StorePtr> SharedTrustStore() {
  // Never destroyed: an exchange on a task that outlives main (the
  // error-tracking sender) may still be using it while the process exits.
  struct Shared {
    std::mutex mu;
    std::optional<TrustSource> source;
    StorePtr store;
    Error error;  // of the search for that source: also found once
  };
  static Shared* const shared = new Shared;
  std::lock_guard lock(shared->mu);
  TrustSource want = WantedSource();
  if (!shared->source || want != *shared->source) {
    auto [places, err] = PlacesFor(want);
    StorePtr fresh = err ? nullptr : LoadStore(places);
    if (!err && !fresh) return Error("cannot set up the trust store");
    shared->store = std::move(fresh);
    shared->error = err;
    shared->source = std::move(want);
  }
  if (shared->error) return shared->error;
  X509_STORE_up_ref(shared->store.get());
  return StorePtr(shared->store.get());
}

}  // namespace tovak::net
