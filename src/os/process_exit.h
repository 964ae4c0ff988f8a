// Ending the process: work registered by the layers above (a log backup's
// compression under way) finishes first, then the process exits without
// running destructors that could race a module task still running.
#pragma once

#include <functional>

namespace tovak::os {

// Registers work to finish before ExitProcess ends the process, run in
// registration order. Safe from several tasks.
void AtProcessExit(std::function<void()> work);

[[noreturn]] void ExitProcess(int status);

}  // namespace tovak::os
