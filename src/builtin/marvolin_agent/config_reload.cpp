// Validating a new collector configuration, putting it in place and
// restarting the collector.
#include <cerrno>
#include <cstdio>

#include "base/error.h"
#include "builtin/marvolin_agent/command_limits.h"
#include "builtin/marvolin_agent/forwarder_log.h"
#include "builtin/marvolin_agent/service_control.h"
#include "builtin/marvolin_agent/shell.h"
#include "os/files.h"
#include "os/host.h"
#include "os/layout.h"
#include "os/shell.h"

namespace tovak::builtin::marvolin_agent {
namespace {

constexpr char kRestart[] = "systemctl restart td-agent";
constexpr char kKill[] = "killall td-agent";

// A configuration comes from one backend answer, which is capped at 32 MiB.
constexpr size_t kConfigFileLimit = 32 << 20;

// Replaces target by the file at path in one step. A rename cannot cross file
// systems, and /tmp is a tmpfs of its own on many hosts: then the content is
// copied to a flushed temporary file beside target and renamed over it, so
// the collector never sees a half-written configuration. Either way the new
// file takes the installed one's owner, group and mode: a collector running
// as its own user reads it through them.
base::Error MoveIntoPlace(const std::string& path, const std::string& target) {
  if (base::Error err = os::GiveBitsAndOwnerOf(target, path); err && os::PathExists(path)) return err;
  if (std::rename(path.c_str(), target.c_str()) == 0) return base::Error();
  int rename_errno = errno;
  if (rename_errno != EXDEV) return base::ErrnoError("rename " + path + " " + target, rename_errno);
  auto [content, read_err] = os::ReadFile(path, kConfigFileLimit);
  if (read_err) return read_err;
  return os::WriteFileAtomic(target, content, 0644);
}

}  // namespace

std::string InstalledConfPath() { return os::HostPath(os::layout::kTdAgentConf); }

bool testNewConfiguration(const std::string& path, const std::string& id) {
  ShellResult run = ExecuteShell("td-agent --dry-run -c " + os::ShellWord(path), os::Scaled(kDryRunLimit));
  Log(4, "New config dryrun result: " + run.stdout_text, id, false);
  // Warnings on stderr with status 0 reject the configuration without an entry of their own.
  if (!run.err) return run.rvalue;
  Log(2, run.err.text(), id, false);
  Log(2, "Config dryrun failed", id, false);
  return false;
}

void TestAndReload(const std::string& path, const std::string& id) {
  if (!testNewConfiguration(path, id)) Panic("Cannot validate new configuration", id, false);
  if (base::Error err = MoveIntoPlace(path, InstalledConfPath())) {
    Log(2, err.text(), id, false);
    Panic("Cannot update local config", id, false);
  }

  Log(4, "Restarting Fluent Service", id, false);
  // Only an error counts as a failed restart: a restart that complains on stderr did restart.
  if (!ExecuteShell(kRestart, os::Scaled(kRestartLimit)).err) return;

  Log(2, "Restart not succesful! Killing PID", id, false);
  ShellResult kill = ExecuteShell(kKill, os::Scaled(kKillLimit));
  if (kill.err) {
    Log(2, "Kill service pid stdout: " + kill.stdout_text, id, false);
    Panic("Error killing PID", id, false);
  }
  Log(2, "Restarting fluentd with new config after kill", id, false);
  ShellResult again = ExecuteShell(kRestart, os::Scaled(kRestartLimit));
  if (again.err) {
    Log(2, "Service restart stdout: " + again.stdout_text, id, false);
    Panic("Error restarting fluentd even after kill!", id, false);
  }
  Log(2, "Restarted fluentd with kill", id, false);
}

}  // namespace tovak::builtin::marvolin_agent
