// Times in the status files: whole Unix seconds in memory, RFC 3339 in UTC to
// the second on disk, "" for 0 ("none").
#pragma once

#include <cstdint>
#include <string>

#include "base/json.h"

namespace tovak::status {

// "" for 0, else RFC 3339 in UTC to the second.
std::string TimeText(int64_t unix_seconds);

// A time key: "" is 0, anything else must be RFC 3339 in UTC to the second.
base::json::RecordReader::Setter TimeField(const std::string& key, int64_t* out);

int64_t NowSeconds();

}  // namespace tovak::status
