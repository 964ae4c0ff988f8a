// One pass at a time: the timer's pass, an operator's manual run and the
// update installer must not interleave their writes of the machine's files.
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"

namespace tovak::os {

// The lock file, in /opt/tovakagent/etc/.
std::string PassLockPath();

// Waits until no other pass holds the lock, then holds it until the process
// ends. A lock file that cannot be opened or locked (no installation yet, a
// directory in its place) is a warning on standard error naming it; the pass
// then runs unlocked and fails the way it would have failed anyway.
void HoldPassLock();

// Like HoldPassLock, but gives up: at once when the lock file cannot be
// opened or locked (the failure names the reason), after `limit` when another
// process still holds it ("the pass lock <path> is still held", and
// *still_held set). No failure: the lock is held until the process ends.
base::Error HoldPassLockWithin(std::chrono::nanoseconds limit, bool* still_held = nullptr);

}  // namespace tovak::os
