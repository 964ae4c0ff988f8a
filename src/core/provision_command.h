// -provision: the machine state of a new machine in one command.
#pragma once

#include <string>

namespace tovak::core {

struct ProvisionRequest {
  std::string machine_id;
  std::string name;
  std::string channel = "beta";
  bool force = false;  // replace a machine id already provisioned
};

struct ProvisionOutcome {
  int exit_status = 0;  // 0 written, 1 refused or failed, 2 a bad request
  std::string message;
};

// Writes the state (not enabled) in one step, a new file with mode 0600.
ProvisionOutcome Provision(const ProvisionRequest& request);

}  // namespace tovak::core
