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
// that is not followed, a body over max_bytes). A new file gets 0666 less the
// umask, an existing one is truncated and keeps its bits. On success the file
// holds exactly the answer's bytes; after a failure during the copy it keeps
// what arrived. max_bytes bounds files that are read into memory afterwards.
base::Error DownloadFile(const std::string& destination, const std::string& url,
                         std::optional<std::uint64_t> max_bytes = net::kUnlimited);

}  // namespace tovak::update
