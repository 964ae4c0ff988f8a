// Which keys this machine trusts to sign release statements, and the one check
// of a statement's signature shared by the pass (before it downloads) and the
// update installer (before it installs). With a root key installed the
// trusted keys are the current key set's release keys (update/key_set.h);
// without one, the single key of etc/update-signing.pem, when it is there.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tovak::update {

// Whether a root or signing key is installed: then only signed releases are taken.
bool SigningRequired();

// None when signature (the 64 decoded bytes) is a valid signature of the
// statement's exact bytes by a trusted key; else why not, in one line (a key
// the current key set revoked is named as such). *signer, when given, gets
// the short name of the key that signed. Trust that is installed but
// unreadable refuses every statement rather than dropping the check.
base::Error VerifyReleaseSignature(std::string_view statement_text, std::string_view signature,
                                   std::string* signer = nullptr);

}  // namespace tovak::update
