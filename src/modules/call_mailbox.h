// The meeting point of one sandboxed call: the result queue (room for one
// result, so the runner never blocks, even when nobody waits any more) and the
// one-shot completion signal, both watched by the waiting caller. Shared by
// pointer: a call abandoned at its deadline still delivers into it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "modules/submodule.h"

namespace tovak::modules {

class CallMailbox {
 public:
  // The runner's delivery. A call delivers at most once; a second result would be dropped.
  void PutResult(ModuleResult result);
  // Raised by the watcher once the runner has ended, however it ended.
  void RaiseCompletion();

  struct Outcome {
    std::optional<ModuleResult> result;  // delivered before the wait ended
    bool completed = false;              // the runner ended
  };
  // Waits until a result is delivered, the completion signal is raised or the
  // deadline passes, whichever comes first.
  Outcome WaitFirst(std::chrono::steady_clock::time_point deadline);

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::optional<ModuleResult> result_;
  bool completed_ = false;
};

}  // namespace tovak::modules
