// The inventory schedule's state file: when the inventory was last sent and
// fingerprints of what was sent, which decide when it is due again.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "inventory/startup_info.h"

namespace tovak::inventory {

struct StartupInfoState {
  int64_t LastStartupSubmit = 0;  // seconds since the Unix epoch
  std::string Software;           // fingerprint of the software list
  std::string IP;                 // fingerprint of the address list
  std::string KB;
  std::string Roles;

  friend bool operator==(const StartupInfoState&, const StartupInfoState&) = default;
};

// /opt/tovakagent/etc/startup/ and the state file in it.
std::string StartupStateDir();
std::string StartupStatePath();

// The stored state; an empty record and the failure when the file cannot be read or parsed.
base::Result<StartupInfoState> LoadStartupState();
// The state file's content as a record; an empty record and the failure when it does not decode.
base::Result<StartupInfoState> DecodeStartupState(std::string_view content);
// Replaces the state file with the record as compact JSON.
base::Error CommitStartupState(const StartupInfoState& state);

// The state that sending info now would leave: the current time and the
// fingerprints of its software and address lists. Sorts info's addresses by Ip.
StartupInfoState CalcStartupHash(StartupInfo& info);

// True when a stored fingerprint that is not empty differs from the new one.
bool AreStateDifferent(const StartupInfoState& stored, const StartupInfoState& fresh);

// True when the last submission lies more than interval_minutes before now (seconds since the epoch).
bool AreSubmitStartupInfoExpired(const StartupInfoState& stored, int64_t interval_minutes, int64_t now);
bool AreSubmitStartupInfoExpired(const StartupInfoState& stored, int64_t interval_minutes);

// Name and Version of every package, sorted by Name.
std::string CalcSoftwareUniqueString(std::vector<Software> software);
// Ip, SubnetMask and InterfaceMAC of every address, after sorting the list by Ip in place.
std::string CalcIpsUniqueString(std::vector<IP>& ips);

// MD5 of the text between the build's fixed prefix and suffix, in lower-case hex.
std::string GetMD5Hash(const std::string& text);

}  // namespace tovak::inventory
