#include "modules/removal.h"

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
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

// Whether a name in the installation's bin/ or log/ is the agent's: the
// program with its .new/.old/.sig companions, the update installer, its log
// and the log's backups, and the hidden temporaries written beside them.
bool IsProgramEntry(const std::string& name) {
  std::string_view bare = name;
  if (bare.starts_with('.')) bare.remove_prefix(1);
  return bare.starts_with("tovakagent-updater") || bare == "tovakagent-update-install";
}

// What the agent writes under etc/: its state, certificates (with renewal's
// companions), lock, the update installer's record and key, the last-pass
// summary with the installer's counters, and the directories that belong to it alone (taken whole).
bool IsConfigEntry(const std::string& name) {
  static const std::set<std::string, std::less<>> kOwn = {
      ".machine_state", ".pass.lock",       "agent.pem",          "agent.key",     "agent.ca",
      ".update_record", ".update_record.bad", "update-signing.pem", ".installer_counters", "last_pass.json", "startup",
      "MarvolIN-Agent", "nsclient"};
  std::string_view bare = name;
  // An atomic rewrite's temporary: ".<name>.tmp".
  if (bare.starts_with('.') && bare.ends_with(".tmp")) bare = bare.substr(1, bare.size() - 5);
  // Renewal's companions: agent.pem.new, agent.pem.old, agent.pem.old.new.
  if (bare.starts_with("agent.pem.")) return true;
  return kOwn.contains(bare);
}

// Deletes the entries of dir that own() accepts, then dir itself if that
// emptied it. Nothing else in dir is touched.
void RemoveOwnEntries(const std::filesystem::path& dir, bool (*own)(const std::string&)) {
  std::error_code ignored;
  if (std::filesystem::symlink_status(dir, ignored).type() != std::filesystem::file_type::directory) return;
  std::vector<std::filesystem::path> entries;
  for (std::filesystem::directory_iterator it(dir, ignored), end; !ignored && it != end; it.increment(ignored)) {
    if (own(it->path().filename().string())) entries.push_back(it->path());
  }
  for (const auto& entry : entries) RemoveTree(entry);
  ::rmdir(dir.c_str());  // fails, as wanted, while anything foreign is left
}

// A real installation directory is the agent's alone and goes whole. One that
// is a link (an installation on a data disk) may share its target with other
// applications: only the agent's own entries go, then the target if that left
// it empty, then the link.
void RemoveInstallation(const std::filesystem::path& dir) {
  std::error_code ignored;
  if (!std::filesystem::is_symlink(dir, ignored)) {
    RemoveTree(dir);
    return;
  }
  std::filesystem::path target = std::filesystem::canonical(dir, ignored);
  // A link to the root directory is never followed.
  if (!ignored && target != target.root_path() && std::filesystem::is_directory(target, ignored)) {
    RemoveOwnEntries(target / "bin", IsProgramEntry);
    RemoveOwnEntries(target / "etc", IsConfigEntry);
    RemoveOwnEntries(target / "log", IsProgramEntry);
    ::rmdir(target.c_str());
  }
  std::filesystem::remove(dir, ignored);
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
