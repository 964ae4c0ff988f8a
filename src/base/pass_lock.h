// One pass at a time: the timer's pass, an operator's manual run and the
// update installer must not interleave their writes of the machine's files.
#pragma once

#include <chrono>
#include <string>

namespace tovak::base {

// The lock file, in /opt/tovakagent/etc/.
std::string PassLockPath();

// Waits until no other pass holds the lock, then holds it until the process
// ends. A lock file that cannot be opened or locked (no installation yet, a
// directory in its place) is a warning on standard error naming it; the pass
// then runs unlocked and fails the way it would have failed anyway.
void HoldPassLock();

// Like HoldPassLock, but gives up after `limit`: false when another process
// still holds the lock then (or the lock file cannot be opened).
bool HoldPassLockWithin(std::chrono::nanoseconds limit);

}  // namespace tovak::base
