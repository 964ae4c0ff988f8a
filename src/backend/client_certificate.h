// The machine's client certificate for mutual TLS: read and checked once, when
// a client is built, so that a broken pair fails there and not in a handshake.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace tovak::backend {

struct ClientCertificate {
  std::string chain_pem;  // every certificate of the input, in input order
  std::string key_pem;    // the private key of the first certificate (PKCS#8)
};

// Reads the certificate chain and the key from two PEM files.
std::pair<ClientCertificate, base::Error> LoadClientCertificate(const std::string& cert_path,
                                                                const std::string& key_path);

// Checks a PEM certificate chain and a PEM private key: at least one
// certificate, an RSA, ECDSA or Ed25519 key, and the key belongs to the first
// certificate.
std::pair<ClientCertificate, base::Error> ParseClientCertificate(std::string_view cert_pem, std::string_view key_pem);

}  // namespace tovak::backend
