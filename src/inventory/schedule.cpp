#include "inventory/schedule.h"

#include <chrono>
#include <random>

#include "backend/endpoints.h"
#include "backend/http_client.h"
#include "backend/url.h"
#include "base/clock.h"
#include "base/files.h"
#include "base/text.h"
#include "inventory/collect.h"
#include "inventory/host_facts.h"
#include "inventory/startup_state.h"
#include "log/agent_log.h"

namespace tovak::inventory {
namespace {

constexpr char kCore[] = "tovakagent-core";

// A new machine's first submission is spread over half a day: its state
// file claims a last submission 0 to 11 whole hours ago.
StartupInfoState BackDatedState() {
  auto now = base::Clock::now();
  std::mt19937_64 random(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count()));
  int hours = std::uniform_int_distribution<int>(0, 11)(random);
  StartupInfoState state;
  state.LastStartupSubmit =
      std::chrono::duration_cast<std::chrono::seconds>((now - std::chrono::hours(hours)).time_since_epoch()).count();
  return state;
}

}  // namespace

std::pair<base::Error, int64_t> ManageStartupInfo(const core::AgentState& state, int64_t interval_minutes) {
  if (!PathExists(StartupStatePath())) {
    StartupInfoState fresh = BackDatedState();
    if (base::Error err = base::MakeDirs(StartupStateDir())) return {err, kStartupStateWriteFailed};
    if (base::Error err = CommitStartupState(fresh)) return {err, kStartupStateWriteFailed};
  }
  auto [stored, load_err] = LoadStartupState();
  if (load_err) return {load_err, kStartupStateReadFailed};
  auto [info, collect_err] = CollectStartupInfo(state);
  if (collect_err) return {collect_err, kStartupCollectFailed};

  // Sorts the addresses, so the inventory sent below lists them in fingerprint order.
  StartupInfoState current = CalcStartupHash(info);
  bool due = AreStateDifferent(stored, current) || AreSubmitStartupInfoExpired(stored, interval_minutes);
  if (!due) {
    log::Log(4, "Skipping submit startup info ", kCore, state);
    return {base::Error(), kStartupDone};
  }
  log::Log(4, "Submitting startup info ", kCore, state);
  if (base::Error err = CommitStartupState(current)) return {err, kStartupStateWriteFailed};
  // The submission is on record now: a failed send waits for the next change or interval.
  if (base::Error err = SubmitStartupInfo(state, info)) return {err, kStartupSubmitFailed};
  return {base::Error(), kStartupDone};
}

base::Error SubmitStartupInfo(const core::AgentState& state, const StartupInfo& info) {
  log::Timed timed("SubmitStartupInfo");
  backend::Client client = backend::ConfigureClientBase();
  if (state.Enabled) {
    auto [mtls, err] = backend::ConfigureClientMTLS();
    if (err) return err;
    client = std::move(mtls);
  }
  backend::Request request{
      .method = "PUT",
      .url = backend::BackendEndpoint("/agent/agent/") + backend::EscapePathSegment(state.MachineID) +
             "/startupinfo/" + "linux" + "/",
      .body = ToJSON(info)};
  auto [response, err] = client.Do(request);
  if (err) return err;
  if (backend::IsAccepted(response.status_code)) return base::Error();
  std::string dump = RenderSource(info);
  log::Log(4, "Submitted error startupinfo body: " + dump, kCore, state);
  return base::Error("Received a not valid return code from startupinfo service: " + base::QuotedBody(response.body) +
                     " - body: " + base::CutBytes(dump, 200));
}

}  // namespace tovak::inventory
