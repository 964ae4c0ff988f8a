#include "modules/removal.h"

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <unistd.h>
#include <vector>

#include "base/host.h"
#include "base/process_exit.h"
#include "base/program.h"
#include "log/agent_log.h"
#include "log/error_tracking.h"
#include "modules/passes.h"
#include "status/last_pass.h"

namespace tovak::modules {
namespace {

using namespace std::chrono_literals;

constexpr auto kFlushLimit = 3s;
constexpr char kServiceUnit[] = "/usr/lib/systemd/system/tovak-agent-updater.service";
constexpr char kTimerUnit[] = "/usr/lib/systemd/system/tovak-agent-updater.timer";
constexpr char kInstallDir[] = "/opt/tovakagent";

// Runs systemctl (found through PATH) with the arguments and waits for it.
// Its output is not wanted: all three standard streams are /dev/null.
base::Error Systemctl(std::vector<std::string> args) {
  args.insert(args.begin(), "systemctl");
  return base::RunProgram(args, {.search_path = true}).Failure();
}

base::Error RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return base::ErrnoError("remove " + path, errno);
  return base::Error();
}

// Deletes an entry and, for a directory (never through a link), everything
// below it, going on past whatever cannot be deleted.
void RemoveTree(const std::filesystem::path& path) {
  std::error_code ignored;
  if (std::filesystem::symlink_status(path, ignored).type() == std::filesystem::file_type::directory) {
    std::vector<std::filesystem::path> entries;
    for (std::filesystem::directory_iterator it(path, ignored), end; !ignored && it != end; it.increment(ignored)) {
      entries.push_back(it->path());
    }
    for (const auto& entry : entries) RemoveTree(entry);
  }
  std::filesystem::remove(path, ignored);
}

// An installation directory that is a link (an installation on another disk)
// goes with what lies behind it; the root directory is never taken for one.
void RemoveInstallation(const std::filesystem::path& dir) {
  std::error_code ignored;
  if (std::filesystem::is_symlink(dir, ignored)) {
    std::filesystem::path target = std::filesystem::canonical(dir, ignored);
    if (!ignored && target != target.root_path()) RemoveTree(target);
    std::filesystem::remove(dir, ignored);
    return;
  }
  RemoveTree(dir);
}

}  // namespace

base::Error AgentSelfDestruction(const records::AgentState& state) {
  log::Log(log::Level::kInfo, "Starting agent self destruction", log::kCoreModule, state);
  if (base::Error err = Systemctl({"disable", "tovak-agent-updater.timer"})) return err;
  if (base::Error err = RemoveFile(base::HostPath(kServiceUnit))) return err;
  if (base::Error err = RemoveFile(base::HostPath(kTimerUnit))) return err;
  if (base::Error err = Systemctl({"daemon-reload"})) return err;
  if (base::Error err = Systemctl({"reset-failed"})) return err;
  // Whatever cannot be deleted stays; nothing is left to report it to.
  RemoveInstallation(base::HostPath(kInstallDir));
  return base::Error();
}

void UninstallAll(const records::AgentState& state) {
  log::Log(log::Level::kInfo, "Uninstalling all modules", log::kCoreModule, state);
  // No report is sent from a pass that ends here: the result lines are dropped.
  RunUninstallModules(RetriveAllModules(), state);
  log::Log(log::Level::kInfo, "I hope all modules are uninstalled", log::kCoreModule, state);
  log::CaptureMessage("Self destruction start on machine " + state.MachineID);
  // Neither logged nor reported: the process ends the same way whatever happened.
  (void)AgentSelfDestruction(state);
  // The machine's series go with it; the summary went with the installation directory.
  (void)status::RemoveMetrics();
  log::FlushErrorTracking(base::Scaled(kFlushLimit));
  base::ExitProcess(0);
}

}  // namespace tovak::modules
