// The MD5 of a file, for comparing the installed program with the published
// checksum.
#pragma once

#include <string>

#include "base/result.h"

namespace tovak::os {

// The MD5 of a file's whole content as 32 lower-case hex digits, read in
// fixed-size pieces so that a large file is never held in memory; a large
// file is read on a second thread while the pieces already read are hashed.
// On failure the text is empty.
base::Result<std::string> HashFileMD5(const std::string& path);

// The same for a file already open for reading, from its current offset;
// path names it in failure texts.
base::Result<std::string> HashDescriptorMD5(int fd, const std::string& path);

}  // namespace tovak::os
