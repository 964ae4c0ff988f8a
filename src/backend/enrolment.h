// Enrolment of a machine that is not enabled yet: is it still wanted, and
// has the backend issued its certificate?
#pragma once

#include <string>
#include <utility>

#include "base/error.h"
#include "core/agent_state.h"

namespace tovak::backend {

// The certificate answer of the activation and renewal endpoints.
struct AgentCertificate {
  std::string CertificateID;
  std::string FullChainCA;
  std::string Certificate;
  std::string CA;
  std::string Server;
};

base::json::RecordReader CertificateReader(AgentCertificate* out);

// The enablement answer {"enabled": <bool>}: answered is set only when the flag was there.
base::json::RecordReader MachineEnabledReader(bool* enabled, bool* answered);

// /opt/tovakagent/etc/agent.pem holds the certificate, a line feed, then the chain.
std::string AgentPemContent(const AgentCertificate& cert);

// Asks whether the backend still wants this machine; false whenever a failure is returned.
std::pair<bool, base::Error> CheckIfEnabled(const core::AgentState& state);

// Fetches the machine certificate and stores agent.pem and agent.ca; true
// only when both were written. 404: not activated yet, no failure.
std::pair<bool, base::Error> CheckActivation(const core::AgentState& state);

}  // namespace tovak::backend
