#include "inventory/startup_state.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "base/json.h"
#include "base/md5.h"
#include "os/clock.h"
#include "os/files.h"
#include "os/host.h"
#include "os/layout.h"

namespace tovak::inventory {
namespace {

// The fingerprint's fixed frame. Changing either makes every stored
// fingerprint differ once, so they stay as they are.
constexpr char kHashPrefix[] = "Tvqa";
constexpr char kHashSuffix[] = "Rmzk";

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(os::Clock::now().time_since_epoch()).count();
}

// These keys must match the names DecodeStartupState reads, or a committed state would not load
// back.
base::json::Value ToJSON(const StartupInfoState& s) {
  base::json::Value v = base::json::Value::object();
  v["LastStartupSubmit"] = s.LastStartupSubmit;
  v["Software"] = s.Software;
  v["IP"] = s.IP;
  v["KB"] = s.KB;
  v["Roles"] = s.Roles;
  return v;
}

}  // namespace

std::string StartupStateDir() { return os::HostPath(os::layout::kStartupDir); }
std::string StartupStatePath() { return StartupStateDir() + ".startup_state"; }

base::Result<StartupInfoState> LoadStartupState() {
  auto [content, read_err] = os::ReadFile(StartupStatePath(), os::kSmallFileLimit);
  if (read_err) return {StartupInfoState{}, read_err};
  return DecodeStartupState(content);
}

base::Result<StartupInfoState> DecodeStartupState(std::string_view content) {
  StartupInfoState state;
  base::json::RecordReader reader("StartupInfoState");
  reader.Int("LastStartupSubmit", &state.LastStartupSubmit)
      .Text("Software", &state.Software)
      .Text("IP", &state.IP)
      .Text("KB", &state.KB)
      .Text("Roles", &state.Roles);
  // On a decoding error the caller gets a fresh state, not one with some fields already filled.
  if (base::Error err = reader.DecodeText(content)) return {StartupInfoState{}, err};
  return {state, base::Error()};
}

base::Error CommitStartupState(const StartupInfoState& state) {
  return os::WriteFileAtomic(StartupStatePath(), base::json::Encode(ToJSON(state)));
}

StartupInfoState CalcStartupHash(StartupInfo& info) {
  StartupInfoState state;
  state.LastStartupSubmit = NowSeconds();
  state.Software = GetMD5Hash(CalcSoftwareUniqueString(info.MachineInfo.InstalledSoftware));
  // Sorts the caller's address list in place, which is why info is not const; the software list is
  // passed by value and keeps its order.
  state.IP = GetMD5Hash(CalcIpsUniqueString(info.MachineInfo.IPS));
  return state;
}

bool AreStateDifferent(const StartupInfoState& stored, const StartupInfoState& fresh) {
  auto changed = [](const std::string& old_value, const std::string& new_value) {
    // An empty stored value means nothing to compare with, not a change. A back-dated state
    // without fingerprints therefore waits for its interval.
    return !old_value.empty() && old_value != new_value;
  };
  return changed(stored.Software, fresh.Software) || changed(stored.IP, fresh.IP) || changed(stored.KB, fresh.KB) ||
         changed(stored.Roles, fresh.Roles);
}

bool AreSubmitStartupInfoExpired(const StartupInfoState& stored, int64_t interval_minutes, int64_t now) {
  // Any interval the backend sends is exact in 128 bits; 64 would overflow.
  __extension__ typedef __int128 Wide;
  // The comparison is strict: at now 10000 with an interval of 60 minutes the limit is 6400, so a
  // submission at 6399 has expired and one at 6400 has not.
  return Wide{stored.LastStartupSubmit} < Wide{now} - Wide{interval_minutes} * 60;
}

bool AreSubmitStartupInfoExpired(const StartupInfoState& stored, int64_t interval_minutes) {
  return AreSubmitStartupInfoExpired(stored, interval_minutes, NowSeconds());
}

std::string CalcSoftwareUniqueString(std::vector<Software> software) {
  // Sorting makes the result independent of list order, except that packages with equal names keep
  // their incoming order.
  std::stable_sort(software.begin(), software.end(), [](const Software& a, const Software& b) { return a.Name < b.Name; });
  std::string out;
  for (const auto& s : software) out += s.Name + s.Version;
  return out;
}

std::string CalcIpsUniqueString(std::vector<IP>& ips) {
  std::stable_sort(ips.begin(), ips.end(), [](const IP& a, const IP& b) { return a.Ip < b.Ip; });
  std::string out;
  // Interface name, MTU and flags are left out, so a change in those alone does not alter the
  // fingerprint.
  for (const auto& ip : ips) out += ip.Ip + ip.SubnetMask + ip.InterfaceMAC;
  return out;
}

std::string GetMD5Hash(const std::string& text) {
  // The frame gives even an empty list a fingerprint, so going from no addresses to some counts as
  // a change.
  std::string framed = kHashPrefix + text + kHashSuffix;
  return base::MD5Hex(framed);
}

}  // namespace tovak::inventory
