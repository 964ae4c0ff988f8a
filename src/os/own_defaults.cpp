#include "os/own_defaults.h"

#include <nss.h>
#include <sys/random.h>
#include <cerrno>
#include <mutex>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "os/files.h"
#include "os/threads.h"

namespace tovak::os {

void RestrictNameService() {
  // Every database glibc knows; glibc ignores those it does not (-1).
  static constexpr const char* kFilesOnly[] = {"passwd",   "group",     "shadow", "gshadow", "initgroups",
                                               "services", "protocols", "rpc",    "ethers",  "netgroup",
                                               "aliases",  "publickey"};
  ::__nss_configure_lookup("hosts", "files dns");
  ::__nss_configure_lookup("networks", "files dns");
  for (const char* db : kFilesOnly) ::__nss_configure_lookup(db, "files");
}

void SkipOpenSSLConfiguration() {
  // Settles OpenSSL's one-time configuration step as "none": a later
  // initialisation asking for the configuration (libcurl's) finds it done.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
}

namespace {

int DeviceRandomBytes(unsigned char* buffer, int size) {
  return size >= 0 && !RandomBytes(buffer, static_cast<size_t>(size)) ? 1 : 0;
}
int Seeded() { return 1; }

}  // namespace

void FeedOpenSSLWhereGetrandomIsMissing() {
  unsigned char probe = 0;
  if (::getrandom(&probe, 1, GRND_NONBLOCK) >= 0 || errno != ENOSYS) return;
  static const RAND_METHOD kDeviceRandom = {
      .seed = nullptr,
      .bytes = DeviceRandomBytes,
      .cleanup = nullptr,
      .add = nullptr,
      .pseudorand = DeviceRandomBytes,
      .status = Seeded,
  };
  // Deprecated, but still OpenSSL's one way to replace its random source.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  RAND_set_rand_method(&kDeviceRandom);
#pragma GCC diagnostic pop
}

void UseOwnLibraryDefaults() {
  static std::once_flag once;
  std::call_once(once, [] {
    RestrictNameService();
    SkipOpenSSLConfiguration();
    FeedOpenSSLWhereGetrandomIsMissing();
    KeepThreadsStartable();
  });
}

}  // namespace tovak::os
