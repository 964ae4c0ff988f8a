// When a request that got no HTTP answer is tried again.
#pragma once

#include <chrono>

namespace tovak::backend {

// Attempts of one request in all, while none gets an HTTP answer.
inline constexpr int kMaxAttempts = 3;

// The wait after failed attempt k (0 for the first), before the time scale:
// min(60 s, 15 s * 2^k) halved, plus `fraction` (in [0, 1)) of that half,
// and at least 15 s. So 15 s after the first failure, 15 to 30 s after the second.
std::chrono::nanoseconds RetryWait(int attempt, double fraction);

}  // namespace tovak::backend
