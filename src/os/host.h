// Where the agent finds the host: absolute paths, build settings and the time
// scale. Test builds (TOVAK_TEST_HOOKS) let TOVAK_TEST_* variables move these;
// release builds always use the compiled-in values.
#pragma once

#include <chrono>
#include <string>

namespace tovak::os {

// An absolute host path, under TOVAK_TEST_ROOT in a test build.
std::string HostPath(const std::string& absolute);

// Build settings, replaceable by TOVAK_TEST_<NAME> in a test build.
std::string BackendURL();
std::string UpdateURL();
std::string SentryDSN();
std::string Environment();

// The factor applied to every fixed wait and limit (TOVAK_TEST_TIME_SCALE).
double TimeScale();

#ifdef TOVAK_TEST_HOOKS
// Replaces the time scale from now on, for tests in one process that cannot
// set the environment before its first use.
void SetTimeScaleForTesting(double scale);
#endif

// A fixed duration multiplied by the time scale.
template <class Rep, class Period>
std::chrono::nanoseconds Scaled(std::chrono::duration<Rep, Period> d) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d);
  return std::chrono::nanoseconds(static_cast<long long>(static_cast<double>(ns.count()) * TimeScale()));
}

}  // namespace tovak::os
