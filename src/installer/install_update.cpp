#include "installer/install_update.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <optional>

#include "base/error.h"
#include "base/md5.h"
#include "machine/machine_state.h"
#include "os/file_md5.h"
#include "os/files.h"
#include "os/host.h"
#include "os/pass_lock.h"
#include "os/program.h"
#include "status/last_pass.h"
#include "update/program_digest.h"
#include "update/program_files.h"
#include "update/release_floor.h"
#include "update/release_trust.h"
#include "update/update_record.h"

namespace tovak::installer {
namespace {

using base::Error;
using os::Descriptor;
using update::UpdateRecord;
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

// A time as timeout(1) and the installer's lines write it: 60.000s.
std::string SecondsText(std::chrono::nanoseconds d) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3fs", std::chrono::duration<double>(d).count());
  return text;
}

// The working copy of the new program: one fixed name, so a killed installer's
// leftover is found and removed by its next run instead of piling up.
std::string CopyPath() {
  const std::string program = update::ProgramPath();
  size_t slash = program.rfind('/');
  return program.substr(0, slash + 1) + "." + program.substr(slash + 1) + ".install.tmp";
}

// The second name the installed program gets before it becomes .old.
std::string OldTemporaryPath() { return update::OldProgramPath() + ".tmp"; }

// The published checksum, or why it cannot be trusted.
base::Result<std::string> PublishedMD5() {
  auto [text, err] = os::ReadFile(update::ChecksumPath(), update::kChecksumFileLimit, os::Links::kRefuse);
  if (err) return err;
  update::MD5Check published;
  if (Error decode_err = update::DecodeMD5Check(text, &published)) return decode_err.Prefixed("checksum file: ");
  if (published.MD5.empty()) return Error("checksum file names no MD5");
  return published.MD5;
}

// What the channel published: the checksum and, with a signing key
// installed, the release statement whose signature verified.
struct Published {
  std::string md5;
  bool signed_release = false;
  update::ReleaseStatement statement;
  // How the record knows the program, to remember a refusal of it.
  update::PublishedProgram program;
};

// The statement when its signature by the installed key verifies and it is
// a newer release of this machine's channel; a key file that is there but
// unreadable refuses every program rather than dropping the check.
// *refused is set when the channel's statement itself is refused (not a
// file missing here), so that it is remembered.
base::Result<update::ReleaseStatement> SignedStatement(const UpdateRecord& record, update::PublishedProgram* program,
                                                       bool* refused) {
  auto [text, text_err] = os::ReadFile(update::StatementPath(), update::kStatementFileLimit, os::Links::kRefuse);
  if (text_err) return text_err.Prefixed("no usable release statement: ");
  program->statement_sha256 = base::SHA256Hex(text);
  auto [sig_text, sig_err] = os::ReadFile(update::SignaturePath(), update::kSignatureFileLimit, os::Links::kRefuse);
  if (sig_err) return sig_err.Prefixed("no usable signature: ");
  auto [state, state_err] = machine::LoadState();
  if (state_err) return state_err.Prefixed("the machine's update channel is unknown: ");
  *refused = true;
  auto [signature, decode_err] = update::DecodeSignatureFile(sig_text);
  if (decode_err) return decode_err;
  if (Error err = update::VerifyReleaseSignature(text, signature)) return err;
  auto [statement, statement_err] = update::DecodeReleaseStatement(text);
  if (statement_err) return statement_err;
  program->sha256 = statement.SHA256;
  if (Error err = update::CheckStatement(statement, update::ChannelOf(state), update::ReleaseFloor(record))) return err;
  // Not refused: the share may grow to include this machine.
  *refused = false;
  if (Error err = update::CheckRollout(statement, state.MachineID)) return err;
  return statement;
}

// The published release, or why it is not to be installed (*refused: a
// refusal of the channel's statement, to be remembered; *held: why it was refused before).
base::Result<Published> ReadPublished(const UpdateRecord& record, const std::string& md5, Published* p,
                                      bool* refused, std::string* held) {
  p->md5 = md5;
  p->program.md5 = md5;
  if (update::SigningRequired()) {
    auto [statement, statement_err] = SignedStatement(record, &p->program, refused);
    if (statement_err) return statement_err;
    p->signed_release = true;
    p->statement = statement;
  }
  // Refused here before: the pass does not fetch it again, and a download
  // left from before is not tried again.
  *held = update::HeldBack(record, p->program, std::time(nullptr));
  if (!held->empty()) return Error("the published MD5 " + md5 + " was refused before: " + *held);
  return *p;
}

// The installed program, to be kept as .old and named in the record.
struct Current {
  bool present = false;
  // Of the program file itself: through a symbolic link, the file it names
  // (a link's own mode is 0777 and says nothing).
  struct stat st {};
  std::string md5;
  std::string link_target;  // when the program's name is a symbolic link
};

// None is there only when its name is free; one that is there but cannot be
// hashed could not be brought back, so nothing is installed over it.
base::Result<Current> CurrentProgram(const std::string& program) {
  Current c;
  auto cannot_keep = [&](const std::string& what, int e) {
    return base::ErrnoError(what, e).Prefixed("the installed program cannot be kept for a rollback: ");
  };
  if (::lstat(program.c_str(), &c.st) != 0) {
    if (errno == ENOENT) return c;
    return cannot_keep("stat " + program, errno);
  }
  c.present = true;
  if (S_ISLNK(c.st.st_mode)) {
    char target[4096];
    ssize_t n = ::readlink(program.c_str(), target, sizeof target - 1);
    c.link_target = n > 0 ? std::string(target, static_cast<size_t>(n)) : "?";
    if (::stat(program.c_str(), &c.st) != 0) return cannot_keep("stat " + program + " (a link to " + c.link_target + ")", errno);
  }
  auto [md5, err] = os::HashFileMD5(program);
  if (err) return err.Prefixed("the installed program cannot be kept for a rollback: ");
  c.md5 = md5;
  return c;
}

// Copies the new program, opened without following a link and without
// blocking, into a fresh file only this run writes. The descriptor returned
// reads the finished, flushed copy.
base::Result<int> CopyNewProgram(const std::string& fresh, const std::string& copy,
                                 std::optional<update::RefusalKind>* refusal) {
  auto [in_fd, open_err] = os::OpenRegularFile(fresh, O_RDONLY, os::Links::kRefuse);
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
      *refusal = update::RefusalKind::kProgram;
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

// Why the copy is not the published release, or none: its MD5 must be the
// checksum file's and, for a signed release, its SHA-256 the statement's.
// *refusal says whose fault a mismatch is: bytes that are not the published
// ones may be a download damaged here; a program that is the published one
// but not the statement's is the channel's.
Error VerifyCopy(int fd, const Published& published, std::optional<update::RefusalKind>* refusal) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::ErrnoError("stat", errno);
  Mapping map(fd, static_cast<size_t>(st.st_size));
  if (!map.ok()) return base::ErrnoError("mmap", errno);
  std::string actual = base::MD5Hex(map.bytes());
  if (actual != published.md5) {
    *refusal = update::RefusalKind::kDamaged;
    return Error("its MD5 " + actual + " differs from the published " + published.md5);
  }
  if (!published.signed_release) return Error();
  std::string sha256 = base::SHA256Hex(map.bytes());
  if (sha256 != published.statement.SHA256) {
    *refusal = update::RefusalKind::kProgram;
    return Error("its SHA-256 " + sha256 + " differs from the release statement's " + published.statement.SHA256);
  }
  return Error();
}

// Gives the copy the installed program's mode and owner and asks it for its
// version: the version, or why it is not to be installed. A failed trial is
// the program's (*refusal), except one cut short by the time limit: a busy
// machine may be to blame, so it is tried again a few times, as damaged bytes are.
base::Result<std::string> PrepareCopy(int fd, const std::string& copy, const Current& current,
                                      std::optional<update::RefusalKind>* refusal) {
  if (::fchmod(fd, current.present ? (current.st.st_mode & 07777) : kDefaultProgramMode) != 0) {
    return base::ErrnoError("chmod", errno);
  }
  if (current.present && (current.st.st_uid != ::geteuid() || current.st.st_gid != ::getegid()) &&
      ::fchown(fd, current.st.st_uid, current.st.st_gid) != 0) {
    return base::ErrnoError("chown", errno);
  }
  bool timed_out = false;
  auto trial = TrialVersion(copy, &timed_out);
  if (trial.error) *refusal = timed_out ? update::RefusalKind::kDamaged : update::RefusalKind::kProgram;
  return trial;
}

// Keeps the current program as .old: a second name for the same file, so the
// program's own name never goes missing.
Error KeepOld(const std::string& program) {
  const std::string old = update::OldProgramPath();
  const std::string old_tmp = OldTemporaryPath();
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

// Whether the current program becomes .old. One installed here whose first
// pass is still to come has not proved itself: .old, the program before it,
// stays the way back.
bool KeepsCurrent(const UpdateRecord& record, const Current& current) {
  if (!current.present) return false;
  if (!record.FirstPassPending || current.md5 != record.InstalledMD5 || record.PreviousMD5.empty()) return true;
  return os::HashFileMD5(update::OldProgramPath()).value != record.PreviousMD5;
}

// The record once the new program is in place, its first pass to come.
UpdateRecord RecordAfterInstall(UpdateRecord record, const Current& current, const Published& published,
                                const std::string& version) {
  if (KeepsCurrent(record, current) || !current.present) {
    record.PreviousMD5 = current.md5;
    record.PreviousVersion = current.present ? CurrentVersion(record, current.md5) : "";
    record.PreviousLastEnd = current.present && record.LastPassMD5 == current.md5 ? record.LastPassEnd : "";
  }
  record.InstalledMD5 = published.md5;
  record.InstalledVersion = version;
  record.FirstPassPending = true;
  if (published.signed_release) record.InstalledRelease = std::max(record.InstalledRelease, published.statement.Release);
  return record;
}

// Switches to the checked copy: the current program kept as .old, the
// record written before the switch (a kill after it still leaves the first
// pass watched), one rename, and the download removed.
Error SwitchTo(const std::string& copy, const UpdateRecord& next, bool keep_current) {
  const std::string program = update::ProgramPath();
  if (Error err = keep_current ? KeepOld(program) : Error()) return err;
  if (Error err = SaveUpdateRecord(next)) return err;
  if (::rename(copy.c_str(), program.c_str()) != 0) return base::ErrnoError("rename " + copy, errno);
  os::SyncParentDirectory(program);
  ::unlink(update::NewProgramPath().c_str());
  return Error();
}

// Under the pass lock, with the record read: checks, tries and installs the
// download, or says why not.
std::string InstallLocked(const UpdateRecord& record) {
  const std::string program = update::ProgramPath();
  const std::string fresh = update::NewProgramPath();
  // remembered: the reason the record keeps, for the summary; the program is then not pending.
  auto not_installed = [&](const std::string& why, const std::string& remembered = "") {
    std::string line = "Not installing " + fresh + ": " + why;
    if (Error status_err = remembered.empty() ? status::RecordRefusal(why) : status::RecordRefusal(remembered, true)) {
      line += "\nStatus not updated: " + status_err.text();
    }
    return line;
  };
  auto [published_md5, md5_err] = PublishedMD5();
  if (md5_err) return not_installed(md5_err.text());
  auto [current, current_err] = CurrentProgram(program);
  if (current_err) return not_installed(current_err.text());
  // A withdrawn release, or a run killed after its switch: nothing is waiting.
  if (current.present && current.md5 == published_md5) {
    return "Nothing to install: the published program (MD5 " + published_md5 + ") is the installed one; " + fresh +
           " is left as it is";
  }
  // A refusal that the channel's files cause is remembered: the pass fetches
  // that program again only when it may have been damaged here.
  Published read;
  auto refuse = [&](update::RefusalKind kind, const std::string& why) {
    Error err = update::RememberRefusal(record, read.program, kind, why);
    std::string line = not_installed(why, err ? "" : why);
    if (err) line.insert(std::min(line.find('\n'), line.size()), " (not remembered: " + err.text() + ")");
    return line;
  };
  bool statement_refused = false;
  std::string held;
  auto [published, published_err] = ReadPublished(record, published_md5, &read, &statement_refused, &held);
  if (published_err) {
    return statement_refused ? refuse(update::RefusalKind::kStatement, published_err.text())
                             : not_installed(published_err.text(), held);
  }

  const std::string copy = CopyPath();
  // Set when the channel's program is what failed a check.
  std::optional<update::RefusalKind> refusal;
  auto refused_or_not = [&](const std::string& why) { return refusal ? refuse(*refusal, why) : not_installed(why); };
  auto [copy_fd, copy_err] = CopyNewProgram(fresh, copy, &refusal);
  if (copy_err) return refused_or_not(copy_err.text());
  Descriptor reader(copy_fd);
  auto discard = [&](const std::string& why) {
    ::unlink(copy.c_str());
    return not_installed(why);
  };
  if (Error err = VerifyCopy(reader.fd, published, &refusal)) {
    ::unlink(copy.c_str());
    return refused_or_not(err.text());
  }
  auto [version, prepare_err] = PrepareCopy(reader.fd, copy, current, &refusal);
  if (prepare_err) {
    ::unlink(copy.c_str());
    return refused_or_not(prepare_err.text());
  }
  const bool keep_current = KeepsCurrent(record, current);
  if (Error err = SwitchTo(copy, RecordAfterInstall(record, current, published, version), keep_current)) {
    return discard(err.text());
  }
  (void)update::RecordProgramMD5(published.md5);

  // Installed: the one place an install succeeds.
  std::string notes = published.signed_release ? "release " + std::to_string(published.statement.Release) +
                                                     ", signature verified"
                                               : "";
  if (current.present) {
    notes += std::string(notes.empty() ? "" : ", ") +
             (keep_current ? "previous program kept as .old" : ".old stays the program before the unproven one replaced");
  }
  // The new program is a file of its own in bin/, with the mode and owner of
  // the file the link named; the link itself went to .old (a rollback puts it back).
  if (!current.link_target.empty()) notes += ", in place of the link to " + current.link_target;
  std::string done = "Installed version " + version + " as " + program + (notes.empty() ? "" : " (" + notes + ")");
  if (Error status_err = status::RecordInstall(version, published.md5)) done += "\nStatus not updated: " + status_err.text();
  if (Error kept_err = published.signed_release ? update::KeepInstalledStatement() : Error()) done += "\nRelease statement not kept: " + kept_err.text();
  return done;
}

}  // namespace

base::Result<std::string> TrialVersion(const std::string& program, bool* timed_out) {
  os::ProgramOptions options;
  options.search_path = true;
  options.capture_output = true;
  const auto limit = os::Scaled(kVersionLimit);
  os::ProgramOutcome run = os::RunProgram(
      {"timeout", "--kill-after=" + SecondsText(os::Scaled(kVersionKillDelay)), SecondsText(limit), program, "-version"}, options);
  // timeout(1) ends with 124 when it stopped the program; when it had to kill
  // it, the kill of its process group ends timeout itself too.
  if (run.exit_status == 124 || run.exit_status == 137 || run.signal == SIGKILL) {
    if (timed_out != nullptr) *timed_out = true;
    return Error("-version did not end within " + SecondsText(limit));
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
  const std::string fresh = update::NewProgramPath();
  struct stat fresh_stat {};
  if (::lstat(fresh.c_str(), &fresh_stat) != 0) return "No new program to install: " + fresh + " is absent";
  // Without the lock nothing is written, not even the status files.
  bool still_held = false;
  if (Error err = os::HoldPassLockWithin(os::Scaled(kLockWait), &still_held)) {
    return "Not installing " + fresh + ": " + err.text() +
           (still_held ? " after " + SecondsText(os::Scaled(kLockWait)) + "; trying again after the next pass" : "");
  }
  const std::string removed = RemoveLeftovers();
  return WithNote(InstallHeld(), removed);
}

std::string InstallHeld() {
  const std::string fresh = update::NewProgramPath();
  struct stat st {};
  if (::lstat(fresh.c_str(), &st) != 0) return "";
  // Each start removes the previous pass's: none means the last pass did not
  // learn what the channel publishes, which is no refusal.
  if (::lstat(update::ChecksumPath().c_str(), &st) != 0 && errno == ENOENT) {
    return "Not installing " + fresh + ": no checksum file from the last pass (it did not reach the channel); a pass "
           "that finds it published installs it";
  }
  std::string note;
  UpdateRecord record = update::LoadUpdateRecordOrSetAside(&note);
  return WithNote(InstallLocked(record), note);
}

std::string RemoveLeftovers() {
  std::string removed;
  for (const std::string& path : {CopyPath(), OldTemporaryPath()}) {
    if (::unlink(path.c_str()) == 0) removed += (removed.empty() ? "removed " : " and ") + path;
  }
  return removed.empty() ? "" : removed + ", left by a killed run";
}

std::string WithNote(std::string line, const std::string& note) {
  if (note.empty()) return line;
  return line.insert(std::min(line.find('\n'), line.size()), " (" + note + ")");
}

}  // namespace tovak::installer
