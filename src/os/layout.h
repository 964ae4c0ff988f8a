// Where the agent lives on a host: every path it installs, writes or reads
// as its own, spelled once. Each is the host's absolute path; HostPath puts
// a test build's root in front.
#pragma once

#include <string>
#include <string_view>

#include "os/host.h"

#define TOVAK_INSTALL_DIR "/opt/tovakagent"
#define TOVAK_MONITOR_DIR "/Applications/tovakagent"

namespace tovak::os::layout {

inline constexpr char kInstallDir[] = TOVAK_INSTALL_DIR;
inline constexpr char kBinDir[] = TOVAK_INSTALL_DIR "/bin/";
inline constexpr char kEtcDir[] = TOVAK_INSTALL_DIR "/etc/";
inline constexpr char kLogDir[] = TOVAK_INSTALL_DIR "/log/";
// The modules' own state and logs.
inline constexpr char kStartupDir[] = TOVAK_INSTALL_DIR "/etc/startup/";
inline constexpr char kForwarderLogDir[] = TOVAK_INSTALL_DIR "/etc/MarvolIN-Agent/";
inline constexpr char kNsclientLogDir[] = TOVAK_INSTALL_DIR "/etc/nsclient/";
inline constexpr char kMonitorDir[] = TOVAK_MONITOR_DIR;
inline constexpr char kMonitorLogDir[] = TOVAK_MONITOR_DIR "/log/";
// Outside the agent's own directories.
inline constexpr char kUnitDir[] = "/usr/lib/systemd/system/";
inline constexpr char kTdAgentConf[] = "/etc/td-agent/td-agent.conf";
inline constexpr char kOverrideFile[] = "/etc/tovakagent/agent.conf";

// A file of bin/, etc/ or the unit directory by name, as HostPath gives it.
inline std::string BinFile(std::string_view name) { return HostPath(kBinDir + std::string(name)); }
inline std::string EtcFile(std::string_view name) { return HostPath(kEtcDir + std::string(name)); }
inline std::string UnitFile(std::string_view name) { return HostPath(kUnitDir + std::string(name)); }

}  // namespace tovak::os::layout

#undef TOVAK_INSTALL_DIR
#undef TOVAK_MONITOR_DIR
