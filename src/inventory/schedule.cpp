#include "inventory/schedule.h"

#include <chrono>
#include <random>

#include "backend/reports.h"
#include "base/text.h"
#include "inventory/collect.h"
#include "inventory/host_facts.h"
#include "inventory/startup_state.h"
#include "log/agent_log.h"
#include "os/clock.h"
#include "os/files.h"

namespace tovak::inventory {
namespace {

// A new machine's first submission is spread over half a day: its state
// file claims a last submission 0 to 11 whole hours ago.
StartupInfoState BackDatedState() {
  auto now = os::Clock::now();
  std::mt19937_64 random(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count()));
  int hours = std::uniform_int_distribution<int>(0, 11)(random);
  StartupInfoState state;
  state.LastStartupSubmit =
      std::chrono::duration_cast<std::chrono::seconds>((now - std::chrono::hours(hours)).time_since_epoch()).count();
  return state;
}

// One pass runs the schedule once, on the main thread.
InventoryOutcome& Outcome() {
  static InventoryOutcome outcome;
  return outcome;
}

}  // namespace

InventoryOutcome LastInventoryOutcome() { return Outcome(); }

base::Result<int64_t> ManageStartupInfo(const records::AgentState& state, int64_t interval_minutes) {
  if (!PathExists(StartupStatePath())) {
    StartupInfoState fresh = BackDatedState();
    if (base::Error err = os::MakeDirs(StartupStateDir())) return {kStartupStateWriteFailed, err};
    if (base::Error err = CommitStartupState(fresh)) return {kStartupStateWriteFailed, err};
  }
  auto [stored, load_err] = LoadStartupState();
  if (load_err) return {kStartupStateReadFailed, load_err};
  auto [info, collect_err] = CollectStartupInfo();
  Outcome().condition = collect_err ? LastModelCondition() : "";
  if (collect_err) return {kStartupCollectFailed, collect_err};

  // Sorts the addresses, so the inventory sent below lists them in fingerprint order.
  StartupInfoState current = CalcStartupHash(info);
  bool due = AreStateDifferent(stored, current) || AreSubmitStartupInfoExpired(stored, interval_minutes);
  if (!due) {
    log::Log(log::Level::kInfo, "Skipping submit startup info ", log::kCoreModule);
    return {kStartupDone, base::Error()};
  }
  log::Log(log::Level::kInfo, "Submitting startup info ", log::kCoreModule);
  if (base::Error err = CommitStartupState(current)) return {kStartupStateWriteFailed, err};
  // The submission is on record now: a failed send waits for the next change or interval.
  auto debug_dump = [&info] { return RenderSource(info); };
  if (base::Error err = backend::SubmitStartupInfo(state, ToJSON(info), debug_dump)) return {kStartupSubmitFailed, err};
  Outcome().sent_at = os::UnixMillis(os::Clock::now()) / 1000;
  return {kStartupDone, base::Error()};
}

}  // namespace tovak::inventory
