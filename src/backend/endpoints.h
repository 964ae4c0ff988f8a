// The backend API endpoint, the machine's certificate files, and which answers count as accepted.
#pragma once

#include <string>

#include "base/error.h"
#include "os/host.h"
#include "os/layout.h"

namespace tovak::backend {

inline std::string AgentPemPath() { return os::layout::EtcFile("agent.pem"); }
inline std::string AgentKeyPath() { return os::layout::EtcFile("agent.key"); }
inline std::string AgentCaPath() { return os::layout::EtcFile("agent.ca"); }

// The backend API endpoint followed by a path.
inline std::string BackendEndpoint(const std::string& path) { return os::BackendURL() + path; }

// Every backend call but the configuration fetch accepts 200 to 300, both included.
inline bool IsAccepted(int status_code) { return status_code >= 200 && status_code <= 300; }

// The failure of a call whose answer was not accepted; the detail is the
// answer's body, as the caller quotes it.
inline base::Error RejectedAnswer(const std::string& service, const std::string& detail) {
  return base::Error("Received a not valid return code from " + service + " service: " + detail);
}

}  // namespace tovak::backend
