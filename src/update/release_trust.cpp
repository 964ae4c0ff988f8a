/*
 * Picks the trusted keys and checks a statement's signature against them. Once key sets are in
 * use, VerifyReleaseSignature relies on the current set alone: a set that cannot be read is an
 * error, not a reason to turn to the single signing key. Both paths name the signer only after a
 * signature has verified.
 */
#include "update/release_trust.h"

#include <sys/stat.h>
#include <cerrno>

#include "base/signature.h"
#include "os/files.h"
#include "update/key_set.h"
#include "update/program_files.h"

namespace tovak::update {
namespace {

// Anything at the key's name, even a dangling link, asks for signed releases.
bool Present(const std::string& path) {
  struct stat st {};
  // Only ENOENT counts as absent; another failure, such as a denied directory, still counts as
  // present, so signatures stay required.
  return !(::lstat(path.c_str(), &st) != 0 && errno == ENOENT);
}

const std::string* SigningKeyOf(const std::vector<std::string>& keys, std::string_view text, std::string_view signature) {
  for (const std::string& pem : keys) {
    // VerifyEd25519 returns an error, so a false result means the key fits. The pointer returned
    // refers into keys and lasts only as long as that vector.
    if (!base::VerifyEd25519(pem, text, signature)) return &pem;
  }
  return nullptr;
}

base::Error VerifyByKeySet(std::string_view text, std::string_view signature, std::string* signer) {
  auto [set, err] = CurrentKeySet();
  if (err) return err.Prefixed("release keys: ");
  const std::string version = std::to_string(set.Version);
  if (const std::string* key = SigningKeyOf(set.ReleaseKeys, text, signature)) {
    if (signer != nullptr) *signer = KeyName(*key);
    return base::Error();
  }
  // Retired keys are tried only to give a clearer reason; a match here is still a refusal.
  if (const std::string* key = SigningKeyOf(set.Retired, text, signature)) {
    return base::Error("signed by release key " + KeyName(*key) + ", which key set " + version + " revoked");
  }
  if (set.ReleaseKeys.empty()) return base::Error("no key set holds a release key yet (key set " + version + ")");
  return base::Error("signature does not verify with any release key of key set " + version);
}

}  // namespace

bool SigningRequired() { return KeySetsInUse() || Present(SigningKeyPath()); }

base::Error VerifyReleaseSignature(std::string_view statement_text, std::string_view signature, std::string* signer) {
  if (KeySetsInUse()) return VerifyByKeySet(statement_text, signature, signer);
  auto [key, key_err] = os::ReadFile(SigningKeyPath(), os::kSmallFileLimit);
  if (key_err) return key_err.Prefixed("signing key: ");
  if (base::Error err = base::VerifyEd25519(key, statement_text, signature)) return err;
  if (signer != nullptr) *signer = KeyName(key);
  return base::Error();
}

}  // namespace tovak::update
