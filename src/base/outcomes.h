// The numbers a pass ends with, named once for the agent and the update
// installer: the process's exit statuses, the core codes of the report's
// "tovakagent-core" line, and the exit codes the sandbox gives a module call.
#pragma once

#include <cstdint>

namespace tovak::base {

// Exit statuses of tovakagent-updater.bin (the manual's "Exit statuses").
enum ExitStatus : int {
  // A pass completed (an enabled machine's report accepted), -version, -help, full removal.
  kExitOk = 0,
  // The report was not accepted, a safety abort, error tracking could not start.
  kExitFailed = 1,
  // A bad command line, no log directory, no machine state, an unexpected failure.
  kExitNeedsAttention = 2,
  // The pass ran into its time limit: counted against a new program's first pass.
  kExitPassLimit = 3,
  // The same while waiting on the network: a stalled server says nothing about the program.
  kExitPassLimitOnNetwork = 4,
};

// Core codes of the execution report's first line.
enum CoreCode : int64_t {
  kCoreOk = 0,
  kCoreUpdateFailed = 4,
  kCoreRenewalFailed = 5,
  kCoreConfFetchFailed = 6,
  kCoreConfNotAccepted = 7,
};

// Exit codes a module call gets besides its module's own.
enum ModuleCode : int64_t {
  kModuleOk = 0,
  // The module returned a failure with code 0.
  kModuleFailed = 1,
  kModuleDeadlinePassed = 2,
  kModuleAbnormalEnd = 3,
};

}  // namespace tovak::base
