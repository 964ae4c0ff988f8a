// Roots from a CA bundle file, loaded only when a handshake asks for them.
// The system bundle holds about 140 roots and a pass verifies against one or
// two: parsing all of them (their keys above all) took more time and memory
// than the rest of a pass's TLS set-up. The file is indexed by subject hash on
// the first lookup, reading no more of each certificate than its subject; a
// lookup then parses only the certificates of the subject asked for and adds
// them to the store, as OpenSSL's hashed-directory lookup does.
#pragma once

#include <string>

#include <openssl/x509_vfy.h>

namespace tovak::net {

// Adds a lookup of the bundle at path to the store. An unreadable or
// malformed bundle counts as empty, as OpenSSL's own file loader has it.
// False when the lookup cannot be set up.
bool AddBundleLookup(X509_STORE* store, const std::string& path);

}  // namespace tovak::net
