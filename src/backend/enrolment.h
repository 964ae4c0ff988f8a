// Enrolment of a machine that is not enabled yet: is it still wanted, and
// has the backend issued its certificate?
#pragma once

#include <string>
#include <utility>

#include "base/error.h"
#include "base/result.h"
#include "records/agent_state.h"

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

// True when content holds at least one PEM certificate whose public key is
// that of agent.key: only such a certificate may replace agent.pem.
bool MatchesAgentKey(const std::string& content);

// Asks whether the backend still wants this machine; false whenever a failure is returned.
base::Result<bool> CheckIfEnabled(const records::AgentState& state);

// Fetches the machine certificate and stores agent.pem and agent.ca; true
// only when both were written. 404: not activated yet, no failure.
base::Result<bool> CheckActivation(const records::AgentState& state);

}  // namespace tovak::backend
