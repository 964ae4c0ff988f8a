// Downloads of the self-update: plain HTTPS, streamed straight to disk.
#pragma once

#include <string>

#include "base/error.h"

namespace tovak::update {

// Fetches url into destination: a HEAD request announces the size, then the
// GET body is copied into the file piece by piece. Each request is tried up
// to 4 times in a row without waiting. A new file gets 0666 less the umask,
// an existing one is truncated and keeps its bits. On success the file holds
// exactly the answer's bytes; after a failure during the copy it keeps what
// arrived.
base::Error DownloadFile(const std::string& destination, const std::string& url);

}  // namespace tovak::update
