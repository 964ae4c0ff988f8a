// Checks of local-time formatting under a chosen time zone. The zone is read
// from TZ, and a process whose other threads may be reading its environment
// must not change it; so the checks run in a fresh child process of their own
// (a re-executed death-test child, where no other thread exists), which sets
// TZ itself and reports its failed checks on standard error and by its exit
// status.
#pragma once

#include <functional>
#include <string>

namespace tovak::testing {

void ExpectInTimeZone(const std::string& zone, const std::function<void()>& checks);

}  // namespace tovak::testing
