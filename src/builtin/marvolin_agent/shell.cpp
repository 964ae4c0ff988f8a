#include "builtin/marvolin_agent/shell.h"

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "base/shell.h"

namespace tovak::builtin::marvolin_agent {
namespace {

// Shared by the waiting side and the command's task. Room for one result, so
// a task whose waiter has given up can still deliver and end.
struct ResultSlot {
  std::mutex mu;
  std::condition_variable delivered;
  std::optional<ShellResult> result;
};

}  // namespace

ShellResult ExecuteShellCMD(const std::string& command) {
  base::CheckedShellRun run = base::RunBashChecked(command);
  return {run.success, std::move(run.error), std::move(run.output)};
}

ShellResult ExecuteShell(const std::string& command, std::chrono::nanoseconds limit) {
  auto slot = std::make_shared<ResultSlot>();
  try {
    std::thread([slot, command] {
      // Nothing may leave the task: a failure is its result.
      ShellResult result;
      try {
        result = ExecuteShellCMD(command);
      } catch (const std::exception& e) {
        result = {false, base::Error(std::string("shell task failed: ") + e.what()), ""};
      } catch (...) {
        result = {false, base::Error("shell task failed"), ""};
      }
      {
        std::lock_guard lock(slot->mu);
        slot->result = std::move(result);
      }
      slot->delivered.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return {false, base::Error(std::string("cannot start shell task: ") + e.what()), ""};
  }

  std::unique_lock lock(slot->mu);
  if (slot->delivered.wait_for(lock, limit, [&] { return slot->result.has_value(); })) {
    return std::move(*slot->result);
  }
  return {false, base::Error("Shell command command '" + command + "' timed out"), ""};
}

}  // namespace tovak::builtin::marvolin_agent
