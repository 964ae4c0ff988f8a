// zlib inflation (RFC 1950, no preset dictionary), shared by the modules whose
// configurations arrive compressed.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/result.h"

namespace tovak::base {

// Inflates one zlib stream into its bytes, unchanged. A malformed header, a
// header asking for a dictionary, corrupt or truncated data and an Adler-32
// mismatch give a failure and empty text. Bytes after the stream are ignored.
Result<std::string> DecompressZlibToString(std::string_view data);

}  // namespace tovak::base
