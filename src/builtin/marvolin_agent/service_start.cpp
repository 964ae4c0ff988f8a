// Enabling and starting the collector service. Its failures ask on the
// console before aborting: a broken collector needs someone to look.
#include "builtin/marvolin_agent/command_limits.h"
#include "builtin/marvolin_agent/forwarder_log.h"
#include "builtin/marvolin_agent/service_control.h"
#include "builtin/marvolin_agent/shell.h"
#include "os/host.h"

namespace tovak::builtin::marvolin_agent {
namespace {

constexpr char kEnable[] = "systemctl enable td-agent";
constexpr char kStart[] = "systemctl start td-agent";

// Why a service command failed; a quiet failure has no error of its own.
std::string FailureText(const ShellResult& run, const std::string& command) {
  if (run.err) return run.err.text();
  return "Shell command '" + command + "' wrote to standard error";
}

}  // namespace

void StartTreasure(const std::string& id) {
  Log(4, "Starting td-agent service", id, true);

  ShellResult enable = ExecuteShell(kEnable, os::Scaled(kServiceLimit));
  Log(4, "Start fluentd SVC stdout: " + enable.stdout_text, id, true);
  if (!enable.rvalue) {
    Log(2, "Error setting automatic startup of the td-agent service", id, true);
    Panic(FailureText(enable, kEnable), id, true);
  }

  ShellResult start = ExecuteShell(kStart, os::Scaled(kServiceLimit));
  Log(4, start.stdout_text, id, true);
  if (!start.rvalue) {
    Log(2, "Error starting td-agent service", id, true);
    Panic(FailureText(start, kStart), id, true);
  }
  Log(4, "All good starting td-agent service", id, true);
}

}  // namespace tovak::builtin::marvolin_agent
