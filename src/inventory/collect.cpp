#include "inventory/collect.h"

#include "environments.h"
#include "inventory/host_facts.h"
#include "inventory/local_addresses.h"
#include "log/agent_log.h"
#include "os/clock.h"

namespace tovak::inventory {

base::Result<StartupInfo> CollectStartupInfo() {
  log::Timed timed("CollectStartupInfo");
  auto [uptime, uptime_err] = GetLastRebootTimestamp();
  if (uptime_err) return {StartupInfo{}, uptime_err};
  auto [os, os_version, os_err] = CollectOsInfo();
  if (os_err) return {StartupInfo{}, os_err};
  auto [manufacturer, model, system_version, model_err] = CollectModelInfo();
  if (model_err) return {StartupInfo{}, model_err};
  auto [ips, ips_err] = GetLocalAddresses();
  if (ips_err) {
    log::Log(log::Level::kWarning, "Warning collecting startup info " + ips_err.text(), log::kCoreModule);
    ips.clear();
  }
  StartupInfo info;
  MachineInfo& m = info.MachineInfo;
  m.Uptime = uptime;
  m.LastSeen = os::FormatRFC3339Local(os::Clock::now());
  m.Manufacturer = manufacturer;
  m.Model = model;
  m.OS = os;
  m.OSVersion = os_version;
  m.IPS = std::move(ips);
  m.AgentVersion = AGENT_SHORT_SHA;
  return {std::move(info), base::Error()};
}

}  // namespace tovak::inventory
