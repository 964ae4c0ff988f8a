// The machine inventory sent to the backend, its JSON form and the debug dump
// logged when the backend rejects it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace tovak::inventory {

// One installed package. The list is always empty, but the record is part of
// the format and of the software fingerprint.
struct Software {
  std::string Name;
  std::string Architecture;
  std::string Version;
  std::optional<std::string> Vendor;
  std::optional<std::string> InstallDate;
  uint64_t EstimatedSize = 0;
};

// One address of one network interface.
struct IP {
  std::string Ip;
  std::string SubnetMask;
  std::string InterfaceName;
  int64_t InterfaceMTU = 0;
  std::string InterfaceMAC;
  std::vector<std::string> InterfaceFlags;

  friend bool operator==(const IP&, const IP&) = default;
};

struct MachineInfo {
  std::string Uptime;  // time of the last boot
  std::string LastSeen;
  std::string Serial;
  std::string Manufacturer;
  std::string Model;
  std::string OS;
  std::string OSVersion;
  std::string Domain;
  std::vector<Software> InstalledSoftware;
  std::vector<IP> IPS;
  std::string AgentVersion;
};

struct StartupInfo {
  inventory::MachineInfo MachineInfo;
};

base::json::Value ToJSON(const Software& software);
base::json::Value ToJSON(const IP& ip);
base::json::Value ToJSON(const StartupInfo& info);

// Source-like dump: libs.StartupInfo{MachineInfo:libs.MachineInfo{Uptime:"...", ...}}.
std::string RenderSource(const StartupInfo& info);

}  // namespace tovak::inventory
