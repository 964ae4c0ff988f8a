// The fingerprint an operator compares a public key by, as
// `openssl pkey -pubin -outform DER | sha256sum` computes it.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace tovak::base {

// "SHA256:" and the lower-case hex SHA-256 of the key's DER
// SubjectPublicKeyInfo; a failure when the PEM holds no public key.
Result<std::string> PublicKeyFingerprint(std::string_view public_key_pem);

}  // namespace tovak::base
