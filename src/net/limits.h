// The transport's fixed limits: every exchange of the agent is bounded by these.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace tovak::net {

using namespace std::chrono_literals;

// Name resolution, TCP and TLS handshake of one connection (before the time scale).
inline constexpr std::chrono::seconds kConnectLimit = 30s;
// No byte received or sent on a transfer for this long ends it (before the time scale).
inline constexpr std::chrono::seconds kStallLimit = 120s;
// Redirects followed in a row for one request.
inline constexpr int kMaxRedirects = 10;
// The largest answer body held in memory, counted after decompression. Larger
// answers fail their call; only downloads to disk go without a limit.
inline constexpr std::uint64_t kMaxAnswerBytes = 32ull * 1024 * 1024;
// For a stream to disk: no limit on the body.
inline constexpr std::optional<std::uint64_t> kUnlimited = std::nullopt;

}  // namespace tovak::net
