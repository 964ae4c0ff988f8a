// Time limits of the collector's commands, before the time scale.
#pragma once

#include <chrono>

namespace tovak::builtin::marvolin_agent {

using namespace std::chrono_literals;

inline constexpr auto kDryRunLimit = 30s;
inline constexpr auto kRestartLimit = 30s;
inline constexpr auto kKillLimit = 30s;
inline constexpr auto kServiceLimit = 65s;  // enable and start

}  // namespace tovak::builtin::marvolin_agent
