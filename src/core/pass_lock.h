// One pass at a time: the timer's pass and an operator's manual run must not
// interleave their writes of the machine's files.
#pragma once

#include <string>

namespace tovak::core {

// The lock file, in /opt/tovakagent/etc/.
std::string PassLockPath();

// Waits until no other pass holds the lock, then holds it until the process
// ends. A lock file that cannot be opened or locked (no installation yet, a
// directory in its place) is a warning on standard error naming it; the pass
// then runs unlocked and fails the way it would have failed anyway.
void HoldPassLock();

}  // namespace tovak::core
