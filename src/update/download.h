// Downloads of the self-update: plain HTTPS, streamed straight to disk.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "net/limits.h"

namespace tovak::update {

// Fetches url into destination: a HEAD request announces the size, then the
// GET body is copied into the file piece by piece. Each request is tried up
// to 4 times in a row without waiting, unless it failed for good (a redirect
// that is not followed, a body over its limit). The body goes into a new file
// that replaces the destination (os::AtomicFile: never written through a
// link; 0666 less the umask when new). On success the file holds exactly the
// answer's bytes; after a connection cut during the copy it holds what
// arrived. max_bytes bounds the file: a HEAD that declares more ends the
// download before the GET, and a body that grows past max_bytes or past the
// length its HEAD declared ends it with the destination removed. *over_limit,
// when given, tells whether max_bytes was what ended it.
base::Error DownloadFile(const std::string& destination, const std::string& url,
                         std::optional<std::uint64_t> max_bytes = net::kUnlimited, bool* over_limit = nullptr);

// A gzip-compressed copy of a file, as a signed release statement names it.
struct CompressedCopy {
  std::uint64_t size = 0;  // bytes of the .gz
  std::string sha256;      // of the .gz, 64 lower-case hex digits
  // What it must inflate to (the program's SHA-256); empty: not checked.
  std::string inflated_sha256;
};

// Fetches the compressed copy at url and inflates it into destination while
// it arrives (neither is held whole). The destination is replaced only when
// the copy had exactly the stated size and SHA-256 and inflated whole to at
// most max_inflated bytes (and to inflated_sha256 when given); otherwise the
// download fails and the destination is removed. The HEAD and GET rules are
// DownloadFile's. *not_stated, when given, tells whether what was served
// is not the stated copy (a size, digest or inflation that fails; a HEAD
// declaring more), as opposed to a network or disk failure.
base::Error DownloadInflated(const std::string& destination, const std::string& url, const CompressedCopy& copy,
                             std::uint64_t max_inflated, bool* not_stated = nullptr);

}  // namespace tovak::update
