// The one-result handoff between a task under a deadline and its waiter.
#include "base/handoff.h"

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace tovak::base {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

TEST(Handoff, FirstResultIsHandedOutOnce) {
  Handoff<std::string> handoff;
  handoff.PutResult("first");
  handoff.PutResult("second");
  auto outcome = handoff.WaitFirst(Clock::now() + 1h);
  EXPECT_EQ(outcome.result, "first");
  EXPECT_FALSE(outcome.completed);
  // Taken: a later wait finds nothing, and the dropped second result stays dropped.
  EXPECT_EQ(handoff.WaitFirst(Clock::now()).result, std::nullopt);
}

TEST(Handoff, CompletionWithoutResultEndsTheWait) {
  Handoff<int> handoff;
  std::thread task([&] { handoff.RaiseCompletion(); });
  auto outcome = handoff.WaitFirst(Clock::now() + 1h);
  task.join();
  EXPECT_EQ(outcome.result, std::nullopt);
  EXPECT_TRUE(outcome.completed);
}

TEST(Handoff, ResultAndCompletionBothSeen) {
  Handoff<int> handoff;
  handoff.PutResult(7);
  handoff.RaiseCompletion();
  auto outcome = handoff.WaitFirst(Clock::now() + 1h);
  EXPECT_EQ(outcome.result, 7);
  EXPECT_TRUE(outcome.completed);
}

TEST(Handoff, PassedDeadlineEndsTheWaitAndALateTaskStillDelivers) {
  auto handoff = std::make_shared<Handoff<int>>();
  auto outcome = handoff->WaitFirst(Clock::now());
  EXPECT_EQ(outcome.result, std::nullopt);
  EXPECT_FALSE(outcome.completed);
  // The waiter has gone; the task delivers into the shared handoff and ends without blocking.
  std::thread([handoff] {
    handoff->PutResult(1);
    handoff->RaiseCompletion();
  }).join();
  auto late = handoff->WaitFirst(Clock::now());
  EXPECT_EQ(late.result, 1);
  EXPECT_TRUE(late.completed);
}

}  // namespace
}  // namespace tovak::base
