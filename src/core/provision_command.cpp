#include "core/provision_command.h"

#include "base/json.h"
#include "machine/machine_state.h"
#include "os/files.h"

namespace tovak::core {
namespace {

// Why a machine id or name cannot be stored, or "".
std::string BadText(const std::string& what, const std::string& text, bool may_be_empty) {
  if (text.empty()) return may_be_empty ? "" : what + " is empty";
  if (text.size() > 256) return what + " is longer than 256 bytes";
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return what + " holds a control character";
  }
  // The machine id is a path segment of every backend call.
  if (!may_be_empty && (text == "." || text == "..")) return what + " cannot be \".\" or \"..\"";
  return "";
}

}  // namespace

ProvisionOutcome Provision(const ProvisionRequest& request) {
  if (std::string why = BadText("the machine id", request.machine_id, false); !why.empty()) return {2, why};
  if (std::string why = BadText("the name", request.name, true); !why.empty()) return {2, why};
  const std::string& channel = request.channel;
  if (channel != "quality" && channel != "beta" && channel != "production") {
    return {2, "the channel \"" + channel + "\" is not one of quality, beta, production"};
  }
  std::string path = machine::MachineStatePath();
  if (os::PathExists(path) && !request.force) {
    auto [old, err] = machine::LoadState();
    if (err) return {1, path + " exists but cannot be read (" + err.text() + "); -force replaces it"};
    if (!old.MachineID.empty()) {
      return {1, "this machine is already provisioned as " + old.MachineID + "; -force replaces it"};
    }
  }
  records::AgentState state{request.machine_id, false, request.name, channel};
  os::WriteOptions options;
  options.mode = 0600;
  options.exact = true;
  if (base::Error err = os::WriteFileAtomic(path, base::json::Encode(records::ToJSON(state)), options)) {
    return {1, "the machine state was not written: " + err.text()};
  }
  return {0, "provisioned machine " + request.machine_id + " (channel " + channel + ") in " + path};
}

}  // namespace tovak::core
