// The backend API endpoint, the machine's certificate files, and which answers count as accepted.
#pragma once

#include <string>

#include "base/host.h"

namespace tovak::backend {

inline std::string AgentPemPath() { return base::HostPath("/opt/tovakagent/etc/agent.pem"); }
inline std::string AgentKeyPath() { return base::HostPath("/opt/tovakagent/etc/agent.key"); }
inline std::string AgentCaPath() { return base::HostPath("/opt/tovakagent/etc/agent.ca"); }

// The backend API endpoint followed by a path.
inline std::string BackendEndpoint(const std::string& path) { return base::BackendURL() + path; }

// Every backend call but the configuration fetch accepts 200 to 300, both included.
inline bool IsAccepted(int status_code) { return status_code >= 200 && status_code <= 300; }

}  // namespace tovak::backend
