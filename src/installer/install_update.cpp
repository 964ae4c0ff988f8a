#include "installer/install_update.h"

#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/error.h"
#include "base/files.h"
#include "base/host.h"
#include "base/md5.h"
#include "base/pass_lock.h"
#include "base/program.h"
#include "base/signature.h"
#include "installer/update_record.h"
#include "status/last_pass.h"
#include "update/program_files.h"

namespace tovak::installer {
namespace {

using base::Error;
using base::Descriptor;
using namespace std::chrono_literals;

constexpr char kVersionPrefix[] = "Current TovakAgent Updater Version: ";
// The mode of a program installed where none was before.
constexpr mode_t kDefaultProgramMode = 0755;
// A program that does not answer -version by then is not installed; one that
// ignores the stop is killed this much later.
constexpr auto kVersionLimit = 60s;
constexpr auto kVersionKillDelay = 5s;

// A read-only mapping of a whole file.
class Mapping {
 public:
  Mapping(int fd, size_t size) : size_(size) {
    if (size_ > 0) data_ = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
  }
  ~Mapping() {
    if (ok() && size_ > 0) ::munmap(data_, size_);
  }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  bool ok() const { return data_ != MAP_FAILED; }
  std::string_view bytes() const { return size_ == 0 ? std::string_view() : std::string_view(static_cast<const char*>(data_), size_); }

 private:
  void* data_ = nullptr;
  size_t size_;
};

std::string Seconds(std::chrono::nanoseconds d) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3fs", std::chrono::duration<double>(d).count());
  return text;
}

// The working copy of the new program: one fixed name, so a killed installer's
// leftover is replaced by the next run instead of piling up.
std::string CopyPath() {
  const std::string program = update::ProgramPath();
  size_t slash = program.rfind('/');
  return program.substr(0, slash + 1) + "." + program.substr(slash + 1) + ".install.tmp";
}

// The published checksum, or why it cannot be trusted.
base::Result<std::string> PublishedMD5() {
  auto [text, err] = base::ReadFile(update::ChecksumPath(), update::kChecksumFileLimit, base::Links::kRefuse);
  if (err) return err;
  update::MD5Check published;
  if (Error decode_err = update::DecodeMD5Check(text, &published)) return decode_err.Prefixed("checksum file: ");
  if (published.MD5.empty()) return Error("checksum file names no MD5");
  return published.MD5;
}

struct Signing {
  bool required = false;
  std::string key_pem;
  std::string signature;  // the 64 bytes
};

// The key and the signature when a key is installed; a key file that is there
// but unreadable refuses every program rather than dropping the check.
base::Result<Signing> SigningMaterial() {
  Signing s;
  struct stat st {};
  if (::lstat(update::SigningKeyPath().c_str(), &st) != 0 && errno == ENOENT) return s;
  s.required = true;
  auto [key, key_err] = base::ReadFile(update::SigningKeyPath(), base::kSmallFileLimit);
  if (key_err) return key_err.Prefixed("signing key: ");
  s.key_pem = key;
  auto [text, sig_err] = base::ReadFile(update::SignaturePath(), update::kSignatureFileLimit, base::Links::kRefuse);
  if (sig_err) return sig_err.Prefixed("no usable signature: ");
  auto [bytes, decode_err] = update::DecodeSignatureFile(text);
  if (decode_err) return decode_err;
  s.signature = bytes;
  return s;
}

// Copies the new program, opened without following a link and without
// blocking, into a fresh file only this run writes. The descriptor returned
// reads the finished, flushed copy.
base::Result<int> CopyNewProgram(const std::string& fresh, const std::string& copy) {
  auto [in_fd, open_err] = base::OpenRegularFile(fresh, O_RDONLY, base::Links::kRefuse);
  if (open_err) return open_err;
  Descriptor in(in_fd);
  ::unlink(copy.c_str());
  Descriptor out(::open(copy.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
  if (out.fd < 0) return base::ErrnoError("create " + copy, errno);
  auto failed = [&](Error err) {
    ::unlink(copy.c_str());
    return err;
  };
  static char buf[256 * 1024];
  size_t total = 0;
  for (;;) {
    ssize_t n = ::read(in.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed(base::ErrnoError("read " + fresh, errno));
    if (n == 0) break;
    total += static_cast<size_t>(n);
    if (total > update::kProgramFileLimit) {
      return failed(Error("read " + fresh + ": larger than " + std::to_string(update::kProgramFileLimit) + " bytes"));
    }
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out.fd, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return failed(base::ErrnoError("write " + copy, errno));
      done += w;
    }
  }
  if (::fsync(out.fd) != 0) return failed(base::ErrnoError("sync " + copy, errno));
  // Reopened read-only: no descriptor open for writing, so the copy can be run.
  int reader = ::open(copy.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (reader < 0) return failed(base::ErrnoError("open " + copy, errno));
  return reader;
}

// Why the copy is not the program to install, or none.
Error CheckCopy(int fd, const std::string& published, const Signing& signing) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::ErrnoError("stat", errno);
  Mapping map(fd, static_cast<size_t>(st.st_size));
  if (!map.ok()) return base::ErrnoError("mmap", errno);
  std::string actual = base::MD5Hex(map.bytes());
  if (actual != published) return Error("its MD5 " + actual + " differs from the published " + published);
  if (signing.required) return base::VerifyEd25519(signing.key_pem, map.bytes(), signing.signature);
  return Error();
}

// Keeps the current program as .old: a second name for the same file, so the
// program's own name never goes missing.
Error KeepOld(const std::string& program) {
  const std::string old = update::OldProgramPath();
  const std::string old_tmp = old + ".tmp";
  ::unlink(old_tmp.c_str());
  if (::link(program.c_str(), old_tmp.c_str()) != 0) return base::ErrnoError("link " + old_tmp, errno);
  if (::rename(old_tmp.c_str(), old.c_str()) != 0) {
    int e = errno;
    ::unlink(old_tmp.c_str());
    return base::ErrnoError("rename " + old, e);
  }
  return Error();
}

// The version of the program being replaced: remembered when the installer
// put it there, else asked.
std::string CurrentVersion(const UpdateRecord& record, const std::string& md5) {
  if (!md5.empty() && md5 == record.InstalledMD5 && !record.InstalledVersion.empty()) return record.InstalledVersion;
  auto [version, err] = TrialVersion(update::ProgramPath());
  return err ? "unknown" : version;
}

}  // namespace

base::Result<std::string> TrialVersion(const std::string& program) {
  base::ProgramOptions options;
  options.search_path = true;
  options.capture_output = true;
  const auto limit = base::Scaled(kVersionLimit);
  base::ProgramOutcome run = base::RunProgram(
      {"timeout", "--kill-after=" + Seconds(base::Scaled(kVersionKillDelay)), Seconds(limit), program, "-version"}, options);
  // timeout(1) ends with 124 when it stopped the program; when it had to kill
  // it, the kill of its process group ends timeout itself too.
  if (run.exit_status == 124 || run.exit_status == 137 || run.signal == SIGKILL) {
    return Error("-version did not end within " + Seconds(limit));
  }
  if (Error err = run.Failure()) return err.Prefixed("-version failed: ");
  // The version line follows the log lines the program echoes on start-up.
  size_t at = 0;
  while (at < run.out.size()) {
    size_t end = run.out.find('\n', at);
    if (end == std::string::npos) end = run.out.size();
    std::string line = run.out.substr(at, end - at);
    if (line.rfind(kVersionPrefix, 0) == 0 && line.size() > sizeof kVersionPrefix - 1) {
      return line.substr(sizeof kVersionPrefix - 1);
    }
    at = end + 1;
  }
  return Error("-version printed no version line");
}

std::string InstallUpdate() {
  const std::string program = update::ProgramPath();
  const std::string fresh = update::NewProgramPath();
  struct stat fresh_stat {};
  if (::lstat(fresh.c_str(), &fresh_stat) != 0) return "No new program to install: " + fresh + " is absent";
  auto not_installed = [&](const std::string& why) {
    std::string line = "Not installing " + fresh + ": " + why;
    if (Error status_err = status::RecordRefusal(why)) line += "\nStatus not updated: " + status_err.text();
    return line;
  };

  if (!base::HoldPassLockWithin(base::Scaled(kLockWait))) {
    return not_installed("the pass lock " + base::PassLockPath() + " is still held after " +
                         Seconds(base::Scaled(kLockWait)) + "; trying again before the next pass");
  }
  auto [record, record_err] = LoadUpdateRecord();
  if (record_err) return not_installed(record_err.text());
  auto [published, checksum_err] = PublishedMD5();
  if (checksum_err) return not_installed(checksum_err.text());
  if (record.IsRefused(published)) {
    return not_installed("the published MD5 " + published + " is of a program rolled back on this machine; skipped");
  }
  auto [signing, signing_err] = SigningMaterial();
  if (signing_err) return not_installed(signing_err.text());

  const std::string copy = CopyPath();
  auto [copy_fd, copy_err] = CopyNewProgram(fresh, copy);
  if (copy_err) return not_installed(copy_err.text());
  Descriptor reader(copy_fd);
  auto discard = [&](const std::string& why) {
    ::unlink(copy.c_str());
    return not_installed(why);
  };
  if (Error err = CheckCopy(reader.fd, published, signing)) return discard(err.text());

  struct stat current {};
  bool has_current = ::stat(program.c_str(), &current) == 0;
  if (::fchmod(reader.fd, has_current ? (current.st_mode & 07777) : kDefaultProgramMode) != 0) {
    return discard(base::ErrnoError("chmod", errno).text());
  }
  if (has_current && (current.st_uid != ::geteuid() || current.st_gid != ::getegid()) &&
      ::fchown(reader.fd, current.st_uid, current.st_gid) != 0) {
    return discard(base::ErrnoError("chown", errno).text());
  }
  auto [version, trial_err] = TrialVersion(copy);
  if (trial_err) return discard(trial_err.text());

  // Recorded before the switch: a kill after it still leaves the first pass watched.
  std::string current_md5 = has_current ? base::HashFileMD5(program).value : "";
  UpdateRecord next = record;
  next.PreviousMD5 = current_md5;
  next.PreviousVersion = has_current ? CurrentVersion(record, current_md5) : "";
  next.PreviousLastEnd = !current_md5.empty() && record.LastPassMD5 == current_md5 ? record.LastPassEnd : "";
  next.InstalledMD5 = published;
  next.InstalledVersion = version;
  next.FirstPassPending = true;
  if (Error err = has_current ? KeepOld(program) : Error()) return discard(err.text());
  if (Error err = SaveUpdateRecord(next)) return discard(err.text());
  if (::rename(copy.c_str(), program.c_str()) != 0) return discard(base::ErrnoError("rename " + copy, errno).text());
  base::SyncParentDirectory(program);
  ::unlink(fresh.c_str());

  // Installed: the one place an install succeeds.
  std::string notes = signing.required ? "signature verified" : "";
  if (has_current) notes += std::string(notes.empty() ? "" : ", ") + "previous program kept as .old";
  std::string done = "Installed version " + version + " as " + program + (notes.empty() ? "" : " (" + notes + ")");
  if (Error status_err = status::RecordInstall(version, published)) done += "\nStatus not updated: " + status_err.text();
  return done;
}

}  // namespace tovak::installer
