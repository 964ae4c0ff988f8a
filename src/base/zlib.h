// zlib inflation (RFC 1950, no preset dictionary), shared by the modules whose
// configurations arrive compressed.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/result.h"

namespace tovak::base {

// The most a stream may inflate to. The compressed text comes from a server;
// at zlib's ratio of about 1000:1 a small answer could otherwise ask for
// gigabytes.
inline constexpr size_t kMaxInflatedBytes = 32 * 1024 * 1024;

// Inflates one zlib stream into its bytes, unchanged. A malformed header, a
// header asking for a dictionary, corrupt or truncated data, an Adler-32
// mismatch and a stream inflating to more than kMaxInflatedBytes give a
// failure and empty text. Bytes after the stream are ignored.
Result<std::string> DecompressZlibToString(std::string_view data);

}  // namespace tovak::base
