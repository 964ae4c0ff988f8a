// Process start-up and exit.
#include <malloc.h>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "base/outcomes.h"
#include "builtin/module_table.h"
#include "core/command_line.h"
#include "core/operator_commands.h"
#include "core/run_cycle.h"
#include "log/agent_log.h"
#include "os/console.h"
#include "os/host.h"
#include "os/own_defaults.h"
#include "os/process_exit.h"
#include "tracking/event_sender.h"

namespace {

using tovak::base::Error;

// A start-up failure ends the process before any pass.
void StopOnFailure(const Error& err) {
  if (!err) return;
  tovak::os::WriteStderr(err.text() + "\n");
  tovak::os::ExitProcess(tovak::base::kExitNeedsAttention);
}

[[noreturn]] void Start(int argc, char** argv) {
  // Before any thread (the log's compressor, libcurl's resolver) and any lookup.
  tovak::os::UseOwnLibraryDefaults();
  // One heap for every thread: module tasks and exchanges run side by side
  // for milliseconds, and an arena each would raise the pass's peak memory.
  mallopt(M_ARENA_MAX, 1);
  std::string program = argc > 0 ? argv[0] : "tovakagent-updater.bin";
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);

  // A bad command line, the usage and the operator's commands read local
  // files only: no log is opened, no directory made, nothing sent.
  tovak::core::ParseOutcome parsed = tovak::core::ParseCommandLine(args);
  if (parsed.kind != tovak::core::ParseOutcome::Kind::kRun) tovak::os::ExitProcess(tovak::core::RunAgent(program, args));
  if (std::optional<int> status = tovak::core::RunOperatorCommand(parsed.options)) tovak::os::ExitProcess(*status);

  StopOnFailure(tovak::log::SetupAgentLog(program));
  if (tovak::os::Environment() == "LOCAL") {
    tovak::log::AgentLogger().Write(tovak::log::Severity::kInfo, "Sentry disabled");
  } else if (Error err = tovak::tracking::SetupErrorTracking()) {
    // No hook is installed yet: this entry reaches the log only.
    tovak::log::AgentLogger().Write(tovak::log::Severity::kFatal, "sentry.Init: " + err.text());
    tovak::os::ExitProcess(tovak::base::kExitFailed);
  }
  StopOnFailure(tovak::builtin::SetupModules());
  // An override the pass cannot use is said once, at error severity, and
  // the built-in values stand.
  for (const std::string& complaint : tovak::os::OverrideComplaints()) {
    tovak::log::AgentLogger().Write(tovak::log::Severity::kError, complaint);
  }
  tovak::os::ExitProcess(tovak::core::RunAgent(program, args));
}

}  // namespace

int main(int argc, char** argv) {
  // Whatever escapes start-up, -show-info or a pass ends like an uncaught abort, not in std::terminate.
  try {
    Start(argc, argv);
  } catch (...) {
    tovak::os::ExitProcess(tovak::core::EscapedFailure(std::current_exception()));
  }
}
