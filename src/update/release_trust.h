// Which keys this machine trusts to sign release statements, and the one check
// of a statement's signature shared by the pass (before it downloads) and the
// update installer (before it installs).
#pragma once

#include <string_view>

#include "base/error.h"

namespace tovak::update {

// Whether a signing key is installed: then only signed releases are taken.
bool SigningRequired();

// None when signature (the 64 decoded bytes) is a valid signature of the
// statement's exact bytes by a trusted key; else why not. A key file that is
// there but unreadable refuses every statement rather than dropping the check.
base::Error VerifyReleaseSignature(std::string_view statement_text, std::string_view signature);

}  // namespace tovak::update
