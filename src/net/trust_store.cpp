#include "net/trust_store.h"

#include <dirent.h>
#include <sys/stat.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include "log/agent_log.h"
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
  // The override file's trust file stands for SSL_CERT_FILE alone.
  if (std::string file = os::TrustFile(); !file.empty()) want = {file, "", want.root};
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

// Whether a bundle holds at least one PEM certificate, read in pieces: an
// empty file (or one of comments only) would leave the store without roots,
// and every server would then fail as if its own certificate were wrong.
bool HoldsCertificate(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rbe");
  if (f == nullptr) return false;
  constexpr std::string_view kMarker = "CERTIFICATE-----";
  std::string window;
  char piece[64 * 1024];
  bool found = false;
  while (!found) {
    size_t n = std::fread(piece, 1, sizeof piece, f);
    if (n == 0) break;
    window.append(piece, n);
    found = window.find(kMarker) != std::string::npos;
    // A marker split between two pieces is found in the next window.
    window.erase(0, window.size() > kMarker.size() ? window.size() - kMarker.size() : 0);
  }
  std::fclose(f);
  return found;
}

// A place a variable names, as a failure naming both when it gives no roots.
constexpr char kNoRoots[] = "no root certificates to verify servers with: ";

Error CheckNamedFile(const std::string& path) {
  const std::string where = kNoRoots + std::string("SSL_CERT_FILE names ") + path;
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return base::ErrnoError(where, errno);
  if (!S_ISREG(st.st_mode)) return Error(where + ", which is not a regular file");
  if (!HoldsCertificate(path)) return Error(where + ", which holds no certificate");
  return Error();
}

Error CheckNamedDirectory(const std::string& path) {
  const std::string where = kNoRoots + std::string("SSL_CERT_DIR names ") + path;
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return base::ErrnoError(where, errno);
  if (!S_ISDIR(st.st_mode)) return Error(where + ", which is not a directory");
  if (!IsHashedDir(path)) return Error(where + ", which holds no certificate named by its subject hash");
  return Error();
}

// SSL_CERT_DIR is a list separated by colons, as OpenSSL reads it.
std::vector<std::string> DirectoryList(const std::string& value) {
  std::vector<std::string> dirs;
  size_t start = 0;
  while (start <= value.size()) {
    size_t colon = value.find(':', start);
    if (colon == std::string::npos) colon = value.size();
    if (colon > start) dirs.push_back(value.substr(start, colon - start));
    start = colon + 1;
  }
  return dirs;
}

std::string Joined(const std::vector<std::string>& items) {
  std::string text;
  for (const std::string& item : items) text += (text.empty() ? "" : ", ") + item;
  return text;
}

base::Result<TrustPlaces> PlacesFor(const TrustSource& source) {
  // The variables name the roots, as OpenSSL's own default paths honour
  // them; a place they name that gives no roots is an error of its own, never
  // a silent fall-back.
  if (!source.file.empty() || !source.dir.empty()) {
    TrustPlaces places{source.file, {}};
    if (!source.file.empty()) {
      if (Error err = CheckNamedFile(source.file)) return err;
    }
    if (!source.dir.empty()) {
      for (const std::string& dir : DirectoryList(source.dir)) {
        if (Error err = CheckNamedDirectory(dir)) return err;
      }
      places.dirs.push_back(source.dir);
    }
    return places;
  }
  // An empty bundle is passed over for the next place.
  std::vector<std::string> bundles, empty;
  for (const char* bundle : kBundles) {
    bundles.push_back(os::HostPath(bundle));
    if (!IsRegularFile(bundles.back())) continue;
    if (!HoldsCertificate(bundles.back())) {
      empty.push_back(bundles.back());
      continue;
    }
    return TrustPlaces{bundles.back(), {}, empty};
  }
  TrustPlaces places;
  places.skipped = empty;
  std::vector<std::string> dirs;
  for (const char* dir : kHashedDirs) {
    dirs.push_back(os::HostPath(dir));
    if (IsHashedDir(dirs.back())) places.dirs.push_back(dirs.back());
  }
  if (!places.dirs.empty()) return places;
  return Error(kNoRoots + std::string("none of the CA bundles ") + Joined(bundles) +
               " exists" + (empty.empty() ? "" : " with a certificate in it (" + Joined(empty) + " holds none)") +
               ", nor a hashed certificate directory " + Joined(dirs) +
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
    for (const std::string& bundle : places.skipped) {
      log::AgentLogger().Write(log::Severity::kWarning, "The CA bundle " + bundle +
                                                            " holds no certificate: the roots come from the next place");
    }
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
