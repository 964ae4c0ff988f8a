/*
 * Hands one result and a completion flag from a running call to its waiter, both under one mutex.
 */
#include "modules/call_mailbox.h"

#include <utility>

namespace tovak::modules {

void CallMailbox::PutResult(ModuleResult result) {
  {
    std::lock_guard lock(mu_);
    if (result_) return;
    result_ = std::move(result);
  }
  changed_.notify_all();
}

void CallMailbox::RaiseCompletion() {
  {
    std::lock_guard lock(mu_);
    completed_ = true;
  }
  changed_.notify_all();
}

CallMailbox::Outcome CallMailbox::WaitFirst(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  changed_.wait_until(lock, deadline, [this] { return result_.has_value() || completed_; });
  Outcome outcome{std::move(result_), completed_};
  // A moved-from optional still counts as holding a value; without the reset, a later wait would
  // return at once.
  result_.reset();
  return outcome;
}

}  // namespace tovak::modules
