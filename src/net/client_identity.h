// The client certificate a mutual-TLS exchange presents: read and checked
// once, when a client is built, so that a broken pair fails there and not in
// a handshake, and never parsed again for the client's attempts.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "net/tls_objects.h"

namespace tovak::net {

struct ClientIdentity {
  std::vector<CertPtr> chain;  // every certificate of the input, in input order
  KeyPtr key;                  // the private key of the first certificate
};

// Checks a PEM certificate chain and a PEM private key: at least one
// certificate, an RSA, ECDSA or Ed25519 key, and the key belongs to the first
// certificate. Failure texts are the TLS layer's ("tls: ...").
base::Result<std::shared_ptr<const ClientIdentity>> ParseClientIdentity(std::string_view cert_pem, std::string_view key_pem);

// Reads the certificate chain and the key from two PEM files, then parses them.
base::Result<std::shared_ptr<const ClientIdentity>> LoadClientIdentity(const std::string& cert_path, const std::string& key_path);

}  // namespace tovak::net
