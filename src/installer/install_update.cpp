#include "installer/install_update.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/error.h"
#include "base/files.h"
#include "base/md5.h"
#include "base/shell.h"
#include "status/last_pass.h"
#include "update/program_files.h"

namespace tovak::installer {
namespace {

using base::Error;

constexpr char kVersionPrefix[] = "Current TovakAgent Updater Version: ";
// The mode of a program installed where none was before.
constexpr mode_t kDefaultProgramMode = 0755;
// A program that does not answer -version by then is not installed.
constexpr int kVersionLimitSeconds = 60;

// The published checksum, or why it cannot be trusted.
std::pair<std::string, Error> PublishedMD5() {
  auto [text, err] = base::ReadFile(update::ChecksumPath());
  if (err) return {"", err};
  update::MD5Check published;
  if (Error decode_err = update::DecodeMD5Check(text, &published)) return {"", decode_err.Prefixed("checksum file: ")};
  if (published.MD5.empty()) return {"", Error("checksum file names no MD5")};
  return {published.MD5, Error()};
}

// The version the program prints for -version, or why it gave none. The
// program runs with the installed program's mode so it can be executed.
std::pair<std::string, Error> VersionOf(const std::string& program) {
  base::ShellOutcome run =
      base::RunBashCommand("timeout " + std::to_string(kVersionLimitSeconds) + " " + base::ShellWord(program) + " -version");
  if (Error err = run.Failure()) return {"", err.Prefixed("-version failed: ")};
  // The version line follows the log lines the program echoes on start-up.
  size_t at = 0;
  while (at < run.out.size()) {
    size_t end = run.out.find('\n', at);
    if (end == std::string::npos) end = run.out.size();
    std::string line = run.out.substr(at, end - at);
    if (line.rfind(kVersionPrefix, 0) == 0 && line.size() > sizeof kVersionPrefix - 1) {
      return {line.substr(sizeof kVersionPrefix - 1), Error()};
    }
    at = end + 1;
  }
  return {"", Error("-version printed no version line")};
}

void SyncDirectory(const std::string& path) {
  std::string dir = path.substr(0, path.rfind('/'));
  int fd = ::open(dir.empty() ? "/" : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Keeps the current program as .old (a second name for the same file, so the
// program's own name never goes missing), then renames the new one over it.
Error Replace(const std::string& program, const std::string& fresh, const struct stat* current) {
  if (current != nullptr) {
    const std::string old = update::OldProgramPath();
    const std::string old_tmp = old + ".tmp";
    ::unlink(old_tmp.c_str());
    if (::link(program.c_str(), old_tmp.c_str()) != 0) return base::ErrnoError("link " + old_tmp, errno);
    if (::rename(old_tmp.c_str(), old.c_str()) != 0) {
      int e = errno;
      ::unlink(old_tmp.c_str());
      return base::ErrnoError("rename " + old, e);
    }
    if (::chown(fresh.c_str(), current->st_uid, current->st_gid) != 0) return base::ErrnoError("chown " + fresh, errno);
  }
  if (::rename(fresh.c_str(), program.c_str()) != 0) return base::ErrnoError("rename " + fresh, errno);
  SyncDirectory(program);
  return Error();
}

}  // namespace

std::string InstallUpdate() {
  const std::string program = update::ProgramPath();
  const std::string fresh = update::NewProgramPath();
  struct stat fresh_stat {};
  if (::stat(fresh.c_str(), &fresh_stat) != 0) return "No new program to install: " + fresh + " is absent";
  auto not_installed = [&](const std::string& why) {
    std::string line = "Not installing " + fresh + ": " + why;
    if (Error status_err = status::RecordRefusal(why)) line += "\nStatus not updated: " + status_err.text();
    return line;
  };

  auto [published, checksum_err] = PublishedMD5();
  if (checksum_err) return not_installed(checksum_err.text());
  auto [actual, hash_err] = base::HashFileMD5(fresh);
  if (hash_err) return not_installed(hash_err.text());
  if (actual != published) return not_installed("its MD5 " + actual + " differs from the published " + published);

  struct stat current {};
  bool has_current = ::stat(program.c_str(), &current) == 0;
  mode_t mode = has_current ? (current.st_mode & 07777) : kDefaultProgramMode;
  if (::chmod(fresh.c_str(), mode) != 0) return not_installed(base::ErrnoError("chmod", errno).text());
  auto [version, err] = VersionOf(fresh);
  if (!err) err = Replace(program, fresh, has_current ? &current : nullptr);
  if (err) {
    ::chmod(fresh.c_str(), fresh_stat.st_mode & 07777);  // left as it was found
    return not_installed(err.text());
  }
  std::string done = "Installed version " + version + " as " + program + (has_current ? " (previous program kept as .old)" : "");
  if (Error status_err = status::RecordInstall(version, actual)) done += "\nStatus not updated: " + status_err.text();
  return done;
}

}  // namespace tovak::installer
