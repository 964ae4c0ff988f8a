// Runs one module call on a task of its own under a deadline, so that a
// module can neither hold up the pass by hanging nor end the process by
// failing. Whatever happened becomes an error and an exit code:
//
//   module returns no error, code c          -> none, c
//   module returns an error, code 0          -> that error, 1
//   module returns an error, code c != 0     -> that error, c
//   module ends abnormally (anything thrown) -> "panic! Check logs on machine", 3
//   module still running at the deadline     -> "Module <name> execution timeout", 2
//
// The deadline is 360 s times the time scale. An abandoned call keeps
// running beside the rest of the pass; its later result is dropped.
#pragma once

#include <latch>
#include <memory>

#include "base/handoff.h"
#include "modules/submodule.h"

namespace tovak::modules {

// The meeting point of one sandboxed call: the result queue and the
// completion signal, both watched by the waiting caller.
using CallMailbox = base::Handoff<ModuleResult>;

// The operation is the module's bound ModuleInit or ModuleUninstall; the
// module is the same value, asked for its name.
ModuleResult RunModuleSandboxed(BoundOperation operation, std::shared_ptr<Submodule> module, SubmoduleConfig config);

// Body of the runner task: calls the operation and delivers its result; an
// abnormal end delivers nothing and is logged as a warning under the module's
// name. The counter is counted down on every way out, before that warning.
void moduleRunner(std::shared_ptr<CallMailbox> queue, BoundOperation operation, std::shared_ptr<Submodule> module,
                  std::shared_ptr<std::latch> counter, SubmoduleConfig config);

// Body of the watcher task: raises the completion signal once the counter is zero.
void waitGroupWatcher(std::shared_ptr<std::latch> counter, std::shared_ptr<CallMailbox> signal);

}  // namespace tovak::modules
