/*
 * Has the openssl program do the cryptography: the constructor leaves a key pair in dir_, and
 * SignatureFileFor signs with that private key, overwriting sig and sig.txt on each call.
 */
#include "support/signing_keys.h"

#include <stdexcept>

#include "support/process.h"

namespace tovak::testing {
namespace {

void OpenSSL(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/bin/openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessResult r = RunProcess(argv, {{"PATH", "/usr/bin:/bin"}});
  if (r.status != 0) throw std::runtime_error("openssl " + args[0] + " failed: " + r.err);
}

}  // namespace

SigningKey::SigningKey() {
  OpenSSL({"genpkey", "-algorithm", "ed25519", "-out", dir_.Join("key.pem")});
  OpenSSL({"pkey", "-in", dir_.Join("key.pem"), "-pubout", "-out", dir_.Join("public.pem")});
  public_pem_ = ReadAll(dir_.Join("public.pem"));
}

std::string SigningKey::SignatureFileFor(const std::string& path) const {
  // Ed25519 signs the message itself, so -rawin hands over the file's bytes and not a digest.
  OpenSSL({"pkeyutl", "-sign", "-rawin", "-inkey", dir_.Join("key.pem"), "-in", path, "-out", dir_.Join("sig")});
  OpenSSL({"base64", "-A", "-in", dir_.Join("sig"), "-out", dir_.Join("sig.txt")});
  // -A writes the base64 without line breaks, so the final one is added here.
  return ReadAll(dir_.Join("sig.txt")) + "\n";
}

}  // namespace tovak::testing
