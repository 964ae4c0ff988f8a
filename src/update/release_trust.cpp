#include "update/release_trust.h"

#include <cerrno>
#include <sys/stat.h>

#include "base/signature.h"
#include "os/files.h"
#include "update/program_files.h"

namespace tovak::update {

// Anything at the key's name, even a dangling link, asks for signed releases:
// a key that cannot be read refuses every release rather than dropping the check.
bool SigningRequired() {
  struct stat st {};
  return !(::lstat(SigningKeyPath().c_str(), &st) != 0 && errno == ENOENT);
}

base::Error VerifyReleaseSignature(std::string_view statement_text, std::string_view signature) {
  auto [key, key_err] = os::ReadFile(SigningKeyPath(), os::kSmallFileLimit);
  if (key_err) return key_err.Prefixed("signing key: ");
  return base::VerifyEd25519(key, statement_text, signature);
}

}  // namespace tovak::update
