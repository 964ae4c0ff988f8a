/*
 * Turns a failure count and a caller's fraction into a doubling, capped wait.
 */
#include "backend/retry_wait.h"

#include <algorithm>

namespace tovak::backend {

std::chrono::nanoseconds RetryWait(int attempt, double fraction) {
  using std::chrono::nanoseconds;
  constexpr nanoseconds kMin = std::chrono::seconds(15);
  constexpr nanoseconds kCap = std::chrono::seconds(60);
  nanoseconds grown = kMin;
  // Stopping at the cap keeps a large attempt from overflowing: 15, 30, 60 s, then no more.
  for (int k = 0; k < attempt && grown < kCap; ++k) grown *= 2;
  nanoseconds half = std::min(grown, kCap) / 2;
  auto jitter = nanoseconds(static_cast<nanoseconds::rep>(static_cast<double>(half.count()) * fraction));
  return std::max(half + jitter, kMin);
}

}  // namespace tovak::backend
