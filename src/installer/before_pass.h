// Run before every pass (the service's ExecStartPre). Installs nothing: a
// download is installed right after a pass that found it still published
// (after_pass.h), so a release the channel withdrew in between never is. Here
// the previous pass's checksum file is removed, so that only a checksum the
// coming pass fetches can lead to an install after it, and so are the
// temporaries a killed run left.
#pragma once

#include <string>

namespace tovak::installer {

// Returns the one line that says what was done.
std::string BeforePass();

}  // namespace tovak::installer
