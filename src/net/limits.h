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
// One request held in memory (a backend exchange, a module configuration),
// redirects included, from the first connection to the last body byte
// (before the time scale). Downloads to disk have the minimum speed instead.
inline constexpr std::chrono::seconds kRequestLimit = 300s;
// A download that moves fewer bytes than this per second, on average over a
// stall window (kStallLimit), ends: a trickle that never quite stalls cannot
// hold the pass.
inline constexpr std::uint64_t kMinDownloadSpeed = 1024;
// The body of a redirect that is followed is read up to this and dropped;
// past it the redirect is followed without reading further.
inline constexpr std::uint64_t kMaxRedirectBody = 64 * 1024;
// Redirects followed in a row for one request.
inline constexpr int kMaxRedirects = 10;
// The largest answer body held in memory, counted after decompression. Larger
// answers fail their call; only downloads to disk go without a limit.
inline constexpr std::uint64_t kMaxAnswerBytes = 32ull * 1024 * 1024;
// For a stream to disk: no limit on the body.
inline constexpr std::optional<std::uint64_t> kUnlimited = std::nullopt;

}  // namespace tovak::net
