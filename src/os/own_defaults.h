// What a program of this project does first, before any thread starts and
// before any lookup: it keeps the C library and OpenSSL away from the host's
// own plug-ins. The released program is self-contained; the host's name
// service modules and OpenSSL configuration belong to other library builds
// (a module from another glibc aborts the process, a configuration may name
// providers this OpenSSL lacks). Dynamic builds do the same, so that both
// behave alike.
#pragma once

namespace tovak::os {

// Host names through the hosts file and DNS only; users, groups and every
// other name service database through files only. Host NSS modules are never
// loaded. Must run before any thread that could look a name up.
void RestrictNameService();

// OpenSSL never reads a configuration file (OPENSSL_CONF or its built-in
// one): must run before anything else initialises OpenSSL, libcurl included.
void SkipOpenSSLConfiguration();

// Where getrandom(2) is missing (older kernels, sandboxes), OpenSSL on a
// newer kernel refuses /dev/urandom ("Insufficient randomness") and no TLS
// connection can be made: there its random bytes come from RandomBytes
// (os/files.h), which reads that device. Elsewhere OpenSSL keeps its own.
void FeedOpenSSLWhereGetrandomIsMissing();

// All of the above, and threads kept startable where a sandbox refuses
// clone3 (os/threads.h), once; the first call of main.
void UseOwnLibraryDefaults();

}  // namespace tovak::os
