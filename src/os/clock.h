// Time renderings used in logs, reports and file names.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace tovak::os {

using Clock = std::chrono::system_clock;
using TimePoint = Clock::time_point;

// 2024-05-06T07:08:09Z
std::string FormatRFC3339UTC(TimePoint t);
// 2024-05-06T09:08:09+02:00, or ...Z when the local zone is UTC.
std::string FormatRFC3339Local(TimePoint t);
// Tue, 14 Nov 2023 10:31:05 CET (local zone).
std::string FormatRFC1123Local(TimePoint t);

// Compact duration notation: 350ns, 12µs, 1.52ms, 2.5s, 1m30s, 1h0m0s.
std::string FormatDuration(std::chrono::nanoseconds d);

// Milliseconds since the epoch, truncated.
int64_t UnixMillis(TimePoint t);

}  // namespace tovak::os
