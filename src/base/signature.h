// Ed25519 signatures (RFC 8032) checked against a public key in PEM
// (SubjectPublicKeyInfo), as `openssl genpkey -algorithm ed25519` and
// `openssl pkey -pubout` make it.
#pragma once

#include <string_view>

#include "base/error.h"

namespace tovak::base {

// The size of an Ed25519 signature.
constexpr size_t kEd25519SignatureSize = 64;

// None when signature is a valid signature of message by the key; else why
// not: the key cannot be read, is not Ed25519, or the signature does not verify.
Error VerifyEd25519(std::string_view public_key_pem, std::string_view message, std::string_view signature);

// None when the PEM holds an Ed25519 public key; else why not, as VerifyEd25519 says it.
Error CheckEd25519Key(std::string_view public_key_pem);

}  // namespace tovak::base
