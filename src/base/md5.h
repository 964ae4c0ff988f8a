// MD5 digests as 32 lower-case hex digits: of a file, for comparing programs
// with published checksums, and of a text, for fingerprints. SHA-256 beside
// them, for the signed release statements.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/result.h"

namespace tovak::base {

// The MD5 of a file's whole content as 32 lower-case hex digits, read in
// fixed-size pieces so that a large file is never held in memory; a large
// file is read on a second thread while the pieces already read are hashed.
// On failure the text is empty.
Result<std::string> HashFileMD5(const std::string& path);

// The MD5 of the bytes of a text.
std::string MD5Hex(std::string_view data);

// The SHA-256 of the bytes of a text as 64 lower-case hex digits.
std::string SHA256Hex(std::string_view data);

}  // namespace tovak::base
