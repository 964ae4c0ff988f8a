// One module call under the sandbox: results, abnormal ends, the deadline.
#include "modules/sandbox.h"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "base/abort.h"
#include "log/agent_log.h"
#include "log/module_logger.h"
#include "os/host.h"
#include "unit/modules/module_fixture.h"

namespace tovak::modules {
namespace {

using testing::AgentLogRecord;
using testing::LoggedEntry;

// A module whose ModuleInit does what the test says.
class ScriptedModule : public Submodule {
 public:
  explicit ScriptedModule(std::function<ModuleResult()> body) : body_(std::move(body)) {}
  ModuleResult ModuleInit(SubmoduleConfig) override { return body_(); }
  std::string ModuleName() const override { return "scripted"; }
  ModuleResult ModuleUninstall(SubmoduleConfig) override { return {}; }

 private:
  std::function<ModuleResult()> body_;
};

ModuleResult RunScripted(std::function<ModuleResult()> body) {
  // Held by a shared pointer because a call abandoned at its deadline goes on using the module
  // after this function has returned.
  auto module = std::make_shared<ScriptedModule>(std::move(body));
  return RunModuleSandboxed(BindModuleInit(module), module, {"https://conf.invalid/x", {.MachineID = "m-7"}});
}

// Holds a module inside its call until the test lets it go.
class Gate {
 public:
  void Open() {
    {
      // Changed under the mutex so that a waiter cannot test the flag and fall asleep between the
      // change and the notification. The gate stays open, so a Pass that comes later goes straight
      // through.
      std::lock_guard lock(mu_);
      open_ = true;
    }
    changed_.notify_all();
  }
  // Called by the module: marks it running, waits for Open, marks it done.
  void Pass() {
    std::unique_lock lock(mu_);
    running_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
    running_ = false;
    // A separate flag is needed because running_ is also false before the module has started.
    left_ = true;
    changed_.notify_all();
  }
  bool Running() {
    std::lock_guard lock(mu_);
    return running_;
  }
  // An abandoned call may not even have started when its deadline passed.
  void AwaitRunning() {
    // Has no time limit and must be called before Open: once the module has passed an open gate,
    // running_ is false again and this would wait for ever.
    std::unique_lock lock(mu_);
    changed_.wait(lock, [this] { return running_; });
  }
  void AwaitLeft() {
    std::unique_lock lock(mu_);
    // Returns once Pass is finishing; the rest of the module's body may still be running.
    changed_.wait(lock, [this] { return left_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool open_ = false;
  bool running_ = false;
  bool left_ = false;
};

// Deadlines short enough for a test: 360 s become 180 ms.
class ShortDeadline {
 public:
  ShortDeadline() : saved_(os::TimeScale()) { os::SetTimeScaleForTesting(0.0005); }
  ~ShortDeadline() { os::SetTimeScaleForTesting(saved_); }

 private:
  double saved_;
};

std::vector<LoggedEntry> EntriesOfScripted(size_t mark) {
  std::vector<LoggedEntry> out;
  for (auto& e : AgentLogRecord::Get().Since(mark)) {
    // Filtered by name because tasks left over from other tests may still write to the shared
    // record.
    if (e.module == "scripted") out.push_back(e);
  }
  return out;
}

struct Row {
  const char* name;
  std::function<ModuleResult()> body;
  // Empty means that the call must report no error; in want_warning it means that nothing may be
  // logged under the module's name.
  std::optional<std::string> want_error;
  int64_t want_code;
  std::optional<std::string> want_warning;  // logged by the runner under the module's name
};

TEST(SandboxResults, EachOutcomeOfTheTable) {
  // The pass's state, which every entry carries, a module's task's too.
  log::StateScope pass_state({.MachineID = "m-7"});
  const std::string panic = "panic! Check logs on machine";
  const std::string head = "Panic detected in submodule scripted. ";
  const std::vector<Row> rows = {
      {"no error, code 0", [] { return ModuleResult{}; }, std::nullopt, 0, std::nullopt},
      {"no error, code 7", [] { return ModuleResult{base::Error(), 7}; }, std::nullopt, 7, std::nullopt},
      {"error, code 0", [] { return ModuleResult{base::Error("broken"), 0}; }, "broken", 1, std::nullopt},
      {"error, code 1", [] { return ModuleResult{base::Error("broken"), 1}; }, "broken", 1, std::nullopt},
      {"error, code 9", [] { return ModuleResult{base::Error("broken"), 9}; }, "broken", 9, std::nullopt},
      {"error, negative code", [] { return ModuleResult{base::Error("x"), -4}; }, "x", -4, std::nullopt},
      {"throws a string", []() -> ModuleResult { throw std::string("boom"); }, panic, 3,
       head + "Error message: boom"},
      {"throws a C string", []() -> ModuleResult { throw "bang"; }, panic, 3, head + "Error message: bang"},
      {"throws the safety abort", []() -> ModuleResult { throw base::SafetyAbort("Safety panic RizozU:oops"); },
       panic, 3, head + "Error message: Safety panic RizozU:oops"},
      {"throws an error object", []() -> ModuleResult { throw std::runtime_error("bad state"); }, panic, 3,
       head + "Error: bad state"},
      {"throws a module log's panic entry", []() -> ModuleResult { throw log::PanicEntry{"entry"}; }, panic, 3,
       head + "Check logs"},
      {"throws a number", []() -> ModuleResult { throw 42; }, panic, 3, head + "Check logs"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    size_t mark = AgentLogRecord::Get().Mark();
    auto [err, code] = RunScripted(row.body);
    EXPECT_EQ(code, row.want_code);
    EXPECT_EQ(static_cast<bool>(err), row.want_error.has_value());
    if (row.want_error) {
      EXPECT_EQ(err.text(), *row.want_error);
    }
    if (row.want_warning) {
      // The runner may log after the caller got its answer.
      EXPECT_TRUE(AgentLogRecord::Get().WaitFor(mark, [&](const LoggedEntry& e) {
        return e.module == "scripted" && e.level == "warning" && e.message == *row.want_warning &&
               e.machine_id == "m-7";
      }));
      EXPECT_EQ(EntriesOfScripted(mark).size(), 1u);
    } else {
      EXPECT_TRUE(EntriesOfScripted(mark).empty());
    }
  }
}

TEST(SandboxResults, ImmediateReturnIsNeverTakenForAnAbnormalEnd) {
  // Repeated many times because a mix-up between a quick return and an abnormal end would depend
  // on timing. Odd calls return an error with code 0, reported as 1; even ones return no error and
  // stay 0.
  for (int i = 0; i < 300; ++i) {
    auto [err, code] = RunScripted([i] { return ModuleResult{i % 2 ? base::Error("e") : base::Error(), 0}; });
    ASSERT_EQ(code, i % 2 ? 1 : 0) << "call " << i;
  }
}

TEST(SandboxDeadline, HangingModuleTimesOutAndItsLateResultIsDropped) {
  // Shared and captured by value: the abandoned body still uses the gate after RunScripted has
  // returned.
  auto gate = std::make_shared<Gate>();
  ModuleResult result;
  {
    // The block restores the normal time scale before the next call, which must not time out.
    ShortDeadline short_deadline;
    result = RunScripted([gate] {
      gate->Pass();
      return ModuleResult{base::Error("too late"), 9};
    });
  }
  EXPECT_EQ(result.exitCode, 2);
  EXPECT_EQ(result.err.text(), "Module scripted execution timeout");
  // The deadline may pass before the body begins, so the test waits for it here, then releases it
  // and lets it leave. Only then is the late result due to appear, just before the next call.
  gate->AwaitRunning();
  gate->Open();
  gate->AwaitLeft();
  // The late result reaches nobody: the next call gets its own.
  auto [err, code] = RunScripted([] { return ModuleResult{base::Error(), 4}; });
  EXPECT_FALSE(err);
  EXPECT_EQ(code, 4);
}

TEST(SandboxDeadline, ThrowAfterTheDeadlineIsStillCaughtAndLogged) {
  size_t mark = AgentLogRecord::Get().Mark();
  auto gate = std::make_shared<Gate>();
  ModuleResult result;
  {
    ShortDeadline short_deadline;
    // The return type is spelled out because a body that only throws would be deduced as void and
    // would not fit the function type.
    result = RunScripted([gate]() -> ModuleResult {
      gate->Pass();
      throw std::runtime_error("failed after the deadline");
    });
  }
  EXPECT_EQ(result.exitCode, 2);
  gate->Open();
  // The caller was already answered with code 2, so the log is the only place where this failure
  // can show.
  EXPECT_TRUE(AgentLogRecord::Get().WaitFor(mark, [](const LoggedEntry& e) {
    return e.module == "scripted" && e.message == "Panic detected in submodule scripted. Error: failed after the deadline";
  }));
}

TEST(SandboxDeadline, AbandonedCallsKeepRunningBesideTheNextModule) {
  auto first = std::make_shared<Gate>();
  auto second = std::make_shared<Gate>();
  {
    ShortDeadline short_deadline;
    // Each pass leaves one call stuck behind its own gate, so two are pending when the block ends.
    for (const auto& gate : {first, second}) {
      auto [err, code] = RunScripted([gate] {
        gate->Pass();
        return ModuleResult{};
      });
      EXPECT_EQ(code, 2);
    }
  }
  // Both must have entered their gates first, or Running could be false merely because a call had
  // not started yet.
  first->AwaitRunning();
  second->AwaitRunning();
  bool both_running_meanwhile = false;
  // Capturing by reference works here because this call returns in time; the flag is read only
  // after RunScripted has come back.
  auto [err, code] = RunScripted([&] {
    both_running_meanwhile = first->Running() && second->Running();
    return ModuleResult{base::Error(), 5};
  });
  EXPECT_FALSE(err);
  EXPECT_EQ(code, 5);
  EXPECT_TRUE(both_running_meanwhile);

  // Lets both abandoned calls finish, so that none stays blocked after the test.
  first->Open();
  second->Open();
  first->AwaitLeft();
  second->AwaitLeft();
}

}  // namespace
}  // namespace tovak::modules
