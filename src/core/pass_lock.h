// One pass at a time: the timer's pass and an operator's manual run must not
// interleave their writes of the machine's files.
#pragma once

#include <string>

namespace tovak::core {

// The lock file, in /opt/tovakagent/etc/.
std::string PassLockPath();

// Waits until no other pass holds the lock, then holds it until the process
// ends. A lock file that cannot be opened (no installation yet) leaves the
// pass unlocked: it then fails the way it would have failed anyway.
void HoldPassLock();

}  // namespace tovak::core
