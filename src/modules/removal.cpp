#include "modules/removal.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

#include "os/files.h"
#include "os/host.h"
#include "os/process_exit.h"
#include "os/program.h"
#include "log/agent_log.h"
#include "log/message_capture.h"
#include "log/rotating_file.h"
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
  return os::RunProgram(args, {.search_path = true}).Failure();
}

// A unit file that is already gone counts as deleted: the steps after it
// still run, so a decommissioned machine never keeps its key and state.
base::Error RemoveUnitFile(const std::string& path, const records::AgentState& state) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
    log::Log(log::Level::kWarning, "Unit file " + path + " is already gone: counted as deleted", log::kCoreModule,
             state);
    return base::Error();
  }
  return os::RemoveFile(path);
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

// A directory of the installation and the files the agent and its modules
// write there, by exact name: plain files with the temporaries of their
// atomic writes, and logs with their rotated backups.
struct OwnDirectory {
  const char* path;  // relative to the installation directory
  std::vector<std::string> files;
  std::vector<std::string> logs;
};

const std::vector<OwnDirectory>& OwnDirectories() {
  // Deepest first: a module's directory goes before etc/ is tried.
  static const std::vector<OwnDirectory> kOwn = {
      {"etc/startup", {".startup_state"}, {}},
      {"etc/MarvolIN-Agent", {}, {"MarvolIN_Agent.txt"}},
      {"etc/nsclient", {}, {"nsclient.log"}},
      {"etc",
       {".machine_state", ".pass.lock", "agent.pem", "agent.key", "agent.ca", "agent.pem.old", "agent.pem.new",
        "agent.pem.old.new", ".update_record", ".update_record.bad", "update-signing.pem", ".installer_counters", "last_pass.json",
        "update-root.pem", "update-keyset.package", "update-package.release", ".update_keyset", ".installed_release",
        ".release_wait"},
       {}},
      {"bin",
       {"tovakagent-updater.bin", "tovakagent-updater.bin.md5", "tovakagent-updater.bin.new",
        "tovakagent-updater.bin.sig", "tovakagent-updater.bin.release", "tovakagent-updater.bin.old", "tovakagent-update-install",
        ".tovakagent-updater.bin.install.tmp", "tovakagent-updater.bin.keys"},
       {}},
      {"log", {}, {"tovakagent-updater.bin.log"}},
  };
  return kOwn;
}

bool IsOwnEntry(const OwnDirectory& dir, std::string_view entry) {
  for (const auto& name : dir.files) {
    if (entry == name || os::IsTemporaryOf(entry, name)) return true;
  }
  for (const auto& name : dir.logs) {
    if (entry == name || log::IsBackupName(entry, name)) return true;
  }
  return false;
}

// Deletes the agent's own entries of one directory below base (opened by
// descriptor; the directory itself is opened without following a link), then
// the directory if that emptied it. Anything else there stays; an entry that
// is a directory is never taken.
void RemoveOwnEntries(int base_fd, const OwnDirectory& own) {
  os::Descriptor dir(::openat(base_fd, own.path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.fd < 0) return;
  os::RemoveEntriesIn(dir.fd, [&](std::string_view entry) { return IsOwnEntry(own, entry); });
  // Fails, as wanted, while anything foreign is left.
  ::unlinkat(base_fd, own.path, AT_REMOVEDIR);
}

// A real installation directory is the agent's alone and goes whole. One that
// is a link (an installation on a data disk) may share its target with other
// applications: only the agent's own files go, by exact name, then the
// directories that left empty, then the link.
void RemoveInstallation(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return;
  if (!S_ISLNK(st.st_mode)) {
    RemoveTree(dir);
    return;
  }
  auto [target, err] = os::OpenDirectory(dir);
  struct stat root {}, behind {};
  // A link to the root directory is never followed.
  if (!err && ::stat("/", &root) == 0 && ::fstat(target.fd(), &behind) == 0 &&
      (root.st_dev != behind.st_dev || root.st_ino != behind.st_ino)) {
    for (const auto& own : OwnDirectories()) RemoveOwnEntries(target.fd(), own);
    // The target itself, when that left it empty: through its parent, by the
    // name the link resolves to.
    std::error_code ignored;
    std::filesystem::path resolved = std::filesystem::canonical(dir, ignored);
    if (!ignored) {
      auto [parent, parent_err] = os::OpenDirectory(resolved.parent_path().string());
      struct stat again {};
      if (!parent_err &&
          ::fstatat(parent.fd(), resolved.filename().c_str(), &again, AT_SYMLINK_NOFOLLOW) == 0 &&
          again.st_dev == behind.st_dev && again.st_ino == behind.st_ino) {
        ::unlinkat(parent.fd(), resolved.filename().c_str(), AT_REMOVEDIR);
      }
    }
  }
  ::unlink(dir.c_str());
}

}  // namespace

base::Error AgentSelfDestruction(const records::AgentState& state) {
  log::Log(log::Level::kInfo, "Starting agent self destruction", log::kCoreModule, state);
  if (base::Error err = Systemctl({"disable", "tovak-agent-updater.timer"})) return err;
  if (base::Error err = RemoveUnitFile(os::HostPath(kServiceUnit), state)) return err;
  if (base::Error err = RemoveUnitFile(os::HostPath(kTimerUnit), state)) return err;
  if (base::Error err = Systemctl({"daemon-reload"})) return err;
  if (base::Error err = Systemctl({"reset-failed"})) return err;
  // Whatever cannot be deleted stays; nothing is left to report it to.
  RemoveInstallation(os::HostPath(kInstallDir));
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
  log::FlushErrorTracking(os::Scaled(kFlushLimit));
  os::ExitProcess(0);
}

}  // namespace tovak::modules
