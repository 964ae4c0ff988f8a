#include "os/own_defaults.h"

#include <mutex>
#include <nss.h>

#include <openssl/crypto.h>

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

void UseOwnLibraryDefaults() {
  static std::once_flag once;
  std::call_once(once, [] {
    RestrictNameService();
    SkipOpenSSLConfiguration();
  });
}

}  // namespace tovak::os
