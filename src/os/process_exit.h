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

// The agent's status when its pass ran past the pass limit: apart from the
// other failed ends (1), so the update installer can count it against a new
// program's first pass.
inline constexpr int kPassLimitExitStatus = 3;
// The same end while a request was under way (or waiting to be tried
// again): a stalled server, which says nothing about the program.
inline constexpr int kPassLimitOnNetworkExitStatus = 4;

}  // namespace tovak::os
