// The meeting point of a task run under a deadline and the caller waiting for
// it: room for one result, so the task never blocks, even when nobody waits
// any more, and a one-shot completion signal for a task that ends without
// one. Shared by pointer: a task abandoned at its deadline still delivers
// into it and ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

namespace tovak::base {

template <typename T>
class Handoff {
 public:
  // The task's delivery. A task delivers at most once; a second result is dropped.
  void PutResult(T result) {
    {
      std::lock_guard lock(mu_);
      if (result_) return;
      result_ = std::move(result);
    }
    changed_.notify_all();
  }

  // Raised once the task has ended, however it ended.
  void RaiseCompletion() {
    {
      std::lock_guard lock(mu_);
      completed_ = true;
    }
    changed_.notify_all();
  }

  struct Outcome {
    std::optional<T> result;  // delivered before the wait ended
    bool completed = false;   // the task ended
  };

  // Waits until a result is delivered, the completion signal is raised or the
  // deadline passes, whichever comes first. A result is handed out once.
  Outcome WaitFirst(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    changed_.wait_until(lock, deadline, [this] { return result_.has_value() || completed_; });
    Outcome outcome{std::move(result_), completed_};
    result_.reset();
    return outcome;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::optional<T> result_;
  bool completed_ = false;
};

}  // namespace tovak::base
