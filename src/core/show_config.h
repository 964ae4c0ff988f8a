// -show-config: what a program acts on, and where each value comes from.
#pragma once

#include <string>

namespace tovak::core {

// Every setting and its source, the override file's complaints, the version,
// the bundled libraries and the signing key's fingerprint.
std::string ConfigText();

}  // namespace tovak::core
