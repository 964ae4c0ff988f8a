#include "modules/removal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "log/agent_log.h"
#include "log/message_capture.h"
#include "log/rotating_file.h"
#include "modules/passes.h"
#include "os/files.h"
#include "os/host.h"
#include "os/layout.h"
#include "os/program.h"
#include "status/last_pass.h"

namespace tovak::modules {
namespace {

using namespace std::chrono_literals;

constexpr auto kFlushLimit = 3s;

// Runs systemctl (found through PATH) with the arguments and waits for it.
// Its output is not wanted: all three standard streams are /dev/null.
base::Error Systemctl(std::vector<std::string> args) {
  args.insert(args.begin(), "systemctl");
  return os::RunProgram(args, {.search_path = true}).Failure();
}

// A unit file that is already gone counts as deleted: the steps after it
// still run, so a decommissioned machine never keeps its key and state.
base::Error RemoveUnitFile(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
    log::Log(log::Level::kWarning, "Unit file " + path + " is already gone: counted as deleted", log::kCoreModule);
    return base::Error();
  }
  return os::RemoveFile(path);
}

// A directory of the agent's and what the agent and its modules write there,
// by exact name: plain files with the temporaries of their atomic writes,
// logs with their rotated backups, and its own subdirectories.
struct OwnDirectory {
  std::string name;
  std::vector<std::string> files;
  std::vector<std::string> logs;
  std::vector<OwnDirectory> dirs;
};

const OwnDirectory& Installation() {
  static const OwnDirectory kOwn = {
      "tovakagent",
      {},
      {},
      {
          {"etc",
           {".machine_state", ".pass.lock", "agent.pem", "agent.key", "agent.ca", "agent.pem.old", "agent.pem.new",
            "agent.pem.old.new", ".update_record", ".update_record.bad", "update-signing.pem", ".installer_counters",
            "last_pass.json", "update-root.pem", "update-keyset.package", "update-package.release", ".update_keyset",
            ".installed_release", ".release_wait"},
           {},
           {
               {"startup", {".startup_state"}, {}, {}},
               {"MarvolIN-Agent", {}, {"MarvolIN_Agent.txt"}, {}},
               {"nsclient", {}, {"nsclient.log"}, {}},
           }},
          {"bin",
           {"tovakagent-updater.bin", "tovakagent-updater.bin.md5", "tovakagent-updater.bin.new",
            "tovakagent-updater.bin.sig", "tovakagent-updater.bin.release", "tovakagent-updater.bin.old", "tovakagent-updater.bin.digest",
            "tovakagent-update-install", ".tovakagent-updater.bin.install.tmp", "tovakagent-updater.bin.old.tmp",
             "tovakagent-updater.bin.keys"},
           {},
           {}},
          {"log", {}, {"tovakagent-updater.bin.log"}, {}},
      }};
  return kOwn;
}

// The system monitor's log directory; the module's uninstall writes there last.
const OwnDirectory& MonitorLogs() {
  static const OwnDirectory kOwn = {"tovakagent", {}, {}, {{"log", {}, {"system-monitor.log"}, {}}}};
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

// What a directory of the agent's may lose.
enum class Scope {
  kWhole,    // a real installation directory: the agent's alone
  kOwnOnly,  // shared with others: only the agent's entries by name
};

bool IsRootDirectory(int fd) {
  struct stat root {}, here {};
  return ::stat("/", &root) == 0 && ::fstat(fd, &here) == 0 && root.st_dev == here.st_dev &&
         root.st_ino == here.st_ino;
}

void RemoveDirectoryAt(int parent_fd, const std::string& path, const OwnDirectory& own, Scope scope,
                       bool may_follow);

// What is inside a directory of the agent's, open at fd (path names it).
void RemoveContents(int fd, const std::string& path, const OwnDirectory& own, Scope scope, bool may_follow) {
  for (const auto& sub : own.dirs) RemoveDirectoryAt(fd, path + "/" + sub.name, sub, scope, may_follow);
  if (scope == Scope::kWhole) {
    os::RemoveTreeIn(fd);
  } else {
    os::RemoveEntriesIn(fd, [&](std::string_view entry) { return IsOwnEntry(own, entry); });
  }
}

// Behind a link root made (an installation or one of its directories on a
// data disk shared with other applications): only the agent's entries go,
// nothing behind a further link, then the target when that left it empty, then
// the link. A link to the root directory is never followed.
void RemoveBehindLink(int parent_fd, const std::string& path, const OwnDirectory& own) {
  auto [target, err] = os::OpenDirectory(path);
  if (!err && !IsRootDirectory(target.fd())) {
    RemoveContents(target.fd(), path, own, Scope::kOwnOnly, false);
    struct stat behind {};
    std::error_code ignored;
    // The target's name only finds its parent; what is deleted there is
    // checked to be the directory just emptied.
    std::filesystem::path resolved = std::filesystem::canonical(path, ignored);
    if (!ignored && ::fstat(target.fd(), &behind) == 0) {
      auto [parent, parent_err] = os::OpenDirectory(resolved.parent_path().string());
      struct stat again {};
      if (!parent_err && ::fstatat(parent.fd(), resolved.filename().c_str(), &again, AT_SYMLINK_NOFOLLOW) == 0 &&
          again.st_dev == behind.st_dev && again.st_ino == behind.st_ino) {
        ::unlinkat(parent.fd(), resolved.filename().c_str(), AT_REMOVEDIR);
      }
    }
  }
  ::unlinkat(parent_fd, own.name.c_str(), 0);
}

// Deletes the directory own.name in the directory open at parent_fd as scope
// allows; a link there is followed only when may_follow (no link was followed
// on the way here) and then treated as the installation behind a link is.
// Every component is opened without following a link.
void RemoveDirectoryAt(int parent_fd, const std::string& path, const OwnDirectory& own, Scope scope,
                       bool may_follow) {
  struct stat st {};
  if (::fstatat(parent_fd, own.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (S_ISLNK(st.st_mode)) {
    if (may_follow) RemoveBehindLink(parent_fd, path, own);
    return;
  }
  os::Descriptor dir(::openat(parent_fd, own.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.fd < 0) return;
  RemoveContents(dir.fd, path, own, scope, may_follow);
  // Fails, as wanted, while anything is left.
  ::unlinkat(parent_fd, own.name.c_str(), AT_REMOVEDIR);
}

// The directory at path (its parent reached as os::OpenDirectory does).
void RemoveDirectory(const std::string& path, const OwnDirectory& own, Scope scope) {
  std::filesystem::path where(path);
  auto [parent, err] = os::OpenDirectory(where.parent_path().string());
  if (!err) RemoveDirectoryAt(parent.fd(), path, own, scope, true);
}

// The system monitor's log and the directories that left empty, up to
// /Applications, which only the agent uses on Linux.
void RemoveMonitorLogs() {
  const std::string dir = os::HostPath(os::layout::kMonitorDir);
  RemoveDirectory(dir, MonitorLogs(), Scope::kOwnOnly);
  std::filesystem::path applications = std::filesystem::path(dir).parent_path();
  auto [parent, err] = os::OpenDirectory(applications.parent_path().string());
  if (!err) ::unlinkat(parent.fd(), applications.filename().c_str(), AT_REMOVEDIR);
}

}  // namespace

base::Error AgentSelfDestruction() {
  log::Log(log::Level::kInfo, "Starting agent self destruction", log::kCoreModule);
  if (base::Error err = Systemctl({"disable", "tovak-agent-updater.timer"})) return err;
  if (base::Error err = RemoveUnitFile(os::layout::UnitFile("tovak-agent-updater.service"))) return err;
  if (base::Error err = RemoveUnitFile(os::layout::UnitFile("tovak-agent-updater.timer"))) return err;
  if (base::Error err = Systemctl({"daemon-reload"})) return err;
  if (base::Error err = Systemctl({"reset-failed"})) return err;
  // Whatever cannot be deleted stays; nothing is left to report it to.
  RemoveDirectory(os::HostPath(os::layout::kInstallDir), Installation(), Scope::kWhole);
  RemoveMonitorLogs();
  return base::Error();
}

namespace {

// Long enough for this pass's service (and its ExecStopPost) to have ended:
// the purge's own prerm stops the units.
constexpr char kPurgeDelay[] = "--on-active=30";
// Only a package dpkg knows is purged; on a host without dpkg it fails quietly.
constexpr char kPurgeCommand[] =
    "dpkg-query --status tovakagent-updater >/dev/null 2>&1 || exit 0; exec dpkg --purge tovakagent-updater";

// The files are gone; so that dpkg does not go on listing the package as
// installed, its purge is left to a transient systemd unit outside this
// pass's service (which is stopped, with everything it started, when the
// pass ends). Without systemd-run nothing is done.
void LeavePackagePurgeBehind() {
  (void)os::RunProgram({"systemd-run", "--quiet", "--no-block", "--collect", "--unit=tovakagent-updater-purge",
                        kPurgeDelay, "/bin/sh", "-c", kPurgeCommand},
                       {.search_path = true});
}

}  // namespace

void UninstallAll(const records::AgentState& state) {
  log::Log(log::Level::kInfo, "Uninstalling all modules", log::kCoreModule);
  // No report is sent from a pass that ends here: the result lines are dropped.
  RunUninstallModules(RetriveAllModules(), state);
  log::Log(log::Level::kInfo, "I hope all modules are uninstalled", log::kCoreModule);
  log::CaptureMessage("Self destruction start on machine " + state.MachineID);
  // Neither logged nor reported: the process ends the same way whatever happened.
  if (!AgentSelfDestruction()) LeavePackagePurgeBehind();
  // The machine's series and the package's marker go with it; the summary went
  // with the installation directory.
  (void)status::RemoveMetrics();
  log::FlushErrorTracking(os::Scaled(kFlushLimit));
}

}  // namespace tovak::modules
