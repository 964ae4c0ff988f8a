// Ed25519 signing keys made with the openssl command line at test time, the
// way an operator makes them, and release signatures in the agent's format.
#pragma once

#include <string>

#include "support/temp_dir.h"

namespace tovak::testing {

class SigningKey {
 public:
  SigningKey();

  // The public key in PEM (SubjectPublicKeyInfo), as shipped to machines.
  const std::string& public_pem() const { return public_pem_; }
  // The public key's file, as the key set tool takes a release key.
  std::string public_key_path() const { return dir_.Join("public.pem"); }
  // The private key's file, as the release tool takes it.
  std::string private_key_path() const { return dir_.Join("key.pem"); }
  // The signature file's text for a file: base64 of the signature on one line.
  std::string SignatureFileFor(const std::string& path) const;

 private:
  TempDir dir_;
  std::string public_pem_;
};

}  // namespace tovak::testing
