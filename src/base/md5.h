// MD5 of a file, for comparing programs with published checksums.
#pragma once

#include <string>
#include <utility>

#include "base/error.h"

namespace tovak::base {

// The MD5 of a file's whole content as 32 lower-case hex digits, read in
// fixed-size pieces so that a large file is never held in memory; a large
// file is read on a second thread while the pieces already read are hashed.
// On failure the text is empty.
std::pair<std::string, Error> HashFileMD5(const std::string& path);

}  // namespace tovak::base
