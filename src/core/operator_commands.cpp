#include "core/operator_commands.h"

#include "core/provision_command.h"
#include "core/show_config.h"
#include "core/status_command.h"
#include "machine/machine_state.h"
#include "os/console.h"
#include "os/files.h"
#include "status/json_times.h"

namespace tovak::core {

std::optional<int> RunOperatorCommand(const Options& options) {
  // -version and -show-info act first, as they always did.
  if (options.version || options.show_info) return std::nullopt;
  if (options.show_config) {
    os::WriteStdout(ConfigText());
    return 0;
  }
  if (options.status) {
    bool exists = os::PathExists(status::SummaryPath());
    base::Result<status::PassSummary> summary = exists ? status::ReadSummary() : base::Result<status::PassSummary>();
    StatusReport report = StatusOf(machine::LoadState(), exists, summary, status::NowSeconds());
    os::WriteStdout(report.text);
    return report.exit_status;
  }
  if (options.provision) {
    ProvisionRequest request{*options.provision, options.name.value_or(""), options.channel.value_or("beta"),
                             options.force};
    ProvisionOutcome outcome = Provision(request);
    if (outcome.exit_status == 0) {
      os::WriteStdout(outcome.message + "\n");
    } else {
      os::WriteStderr(outcome.message + "\n");
    }
    return outcome.exit_status;
  }
  return std::nullopt;
}

}  // namespace tovak::core
