#include "builtin/marvolin_agent/shell.h"

#include <exception>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "base/handoff.h"
#include "os/shell.h"

namespace tovak::builtin::marvolin_agent {

ShellResult ExecuteShellCMD(const std::string& command) {
  os::CheckedShellRun run = os::RunBashChecked(command);
  return {run.success, std::move(run.error), std::move(run.output)};
}

ShellResult ExecuteShell(const std::string& command, std::chrono::nanoseconds limit) {
  // Shared with the command's task, so a task whose waiter has given up can still deliver and end.
  auto handoff = std::make_shared<base::Handoff<ShellResult>>();
  try {
    std::thread([handoff, command] {
      // Nothing may leave the task: a failure is its result.
      ShellResult result;
      try {
        result = ExecuteShellCMD(command);
      } catch (const std::exception& e) {
        result = {false, base::Error(std::string("shell task failed: ") + e.what()), ""};
      } catch (...) {
        result = {false, base::Error("shell task failed"), ""};
      }
      handoff->PutResult(std::move(result));
    }).detach();
  } catch (const std::system_error& e) {
    return {false, base::Error(std::string("cannot start shell task: ") + e.what()), ""};
  }

  auto outcome = handoff->WaitFirst(std::chrono::steady_clock::now() + limit);
  if (outcome.result) return std::move(*outcome.result);
  return {false, base::Error("Shell command command '" + command + "' timed out"), ""};
}

}  // namespace tovak::builtin::marvolin_agent
