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
// that is not followed, a body over max_bytes). The body goes into a new file
// that replaces the destination (os::AtomicFile: never written through a
// link; 0666 less the umask when new). On success the file holds exactly the
// answer's bytes; after a failure during the copy it holds what arrived. max_bytes bounds files that are read into memory afterwards.
base::Error DownloadFile(const std::string& destination, const std::string& url,
                         std::optional<std::uint64_t> max_bytes = net::kUnlimited);

}  // namespace tovak::update
