#include "update/program_digest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>

#include "base/json.h"
#include "os/file_md5.h"
#include "os/files.h"
#include "os/host.h"
#include "update/program_files.h"

namespace tovak::update {
namespace {

using namespace std::chrono_literals;

constexpr size_t kDigestFileLimit = 4096;
// Some filesystems keep whole seconds (ext4 with small inodes; FAT two): a
// program changed this recently could change again within the same
// timestamps, so a pass does not record its hash yet.
constexpr auto kSettleTime = 2s;

std::string TimeText(const timespec& t) {
  char nanos[16];
  std::snprintf(nanos, sizeof nanos, "%09ld", static_cast<long>(t.tv_nsec));
  return std::to_string(t.tv_sec) + "." + nanos;
}

std::string IdentityOf(const struct stat& st) {
  return "device " + std::to_string(st.st_dev) + " inode " + std::to_string(st.st_ino) + " size " +
         std::to_string(st.st_size) + " modified " + TimeText(st.st_mtim) + " changed " + TimeText(st.st_ctim);
}

bool IsMD5Hex(const std::string& md5) {
  return md5.size() == 32 && md5.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The recorded MD5 when the record names this identity; empty otherwise
// (none, unreadable, a link, another file).
std::string RecordedMD5(const std::string& identity) {
  auto [text, err] = os::ReadFile(ProgramDigestPath(), kDigestFileLimit, os::Links::kRefuse);
  if (err) return "";
  std::string md5, recorded;
  base::json::RecordReader reader("ProgramDigest");
  reader.Text("MD5", &md5).Text("Identity", &recorded);
  if (reader.DecodeText(text) || recorded != identity || !IsMD5Hex(md5)) return "";
  return md5;
}

// Not flushed to disk: a record lost or torn by a crash names no file, and
// the next pass hashes the program again.
base::Error Record(const std::string& md5, const struct stat& st) {
  base::json::Value v = {{"MD5", md5}, {"Identity", IdentityOf(st)}};
  os::WriteOptions options;
  options.mode = 0644;
  options.durable = false;
  return os::WriteFileAtomic(ProgramDigestPath(), base::json::Encode(v), options);
}

// How long ago a change time was, by the coarse clock that stamps files.
std::chrono::nanoseconds Age(const timespec& t) {
  timespec now {};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return std::chrono::seconds(now.tv_sec - t.tv_sec) + std::chrono::nanoseconds(now.tv_nsec - t.tv_nsec);
}

// Hashes the open program and records its MD5 when its identity held
// throughout and its last change is at least settle old. A record that
// cannot be written only costs the next pass a hash.
base::Result<std::string> HashAndRecord(int fd, const struct stat& before, std::chrono::nanoseconds settle) {
  auto [md5, err] = os::HashDescriptorMD5(fd, ProgramPath());
  if (err) return err;
  struct stat after {};
  if (::fstat(fd, &after) == 0 && IdentityOf(after) == IdentityOf(before) &&
      (settle.count() == 0 || Age(after.st_ctim) >= settle)) {
    (void)Record(md5, after);
  }
  return md5;
}

std::future<std::string> Ready(std::string md5) {
  std::promise<std::string> known;
  known.set_value(std::move(md5));
  return known.get_future();
}

}  // namespace

std::string ProgramDigestPath() { return ProgramPath() + ".digest"; }

std::future<std::string> StartProgramMD5() {
  auto [fd, open_err] = os::OpenRegularFile(ProgramPath(), O_RDONLY);
  if (open_err) return Ready("");
  auto program = std::make_shared<os::Descriptor>(fd);
  struct stat st {};
  if (::fstat(program->fd, &st) != 0) return Ready("");
  if (std::string md5 = RecordedMD5(IdentityOf(st)); !md5.empty()) return Ready(md5);
  return std::async(std::launch::async, [program, st] {
    return HashAndRecord(program->fd, st, os::Scaled(kSettleTime)).value;
  });
}

std::string ProgramMD5() { return StartProgramMD5().get(); }

base::Error RecordProgramMD5(const std::string& md5) {
  struct stat st {};
  if (::lstat(ProgramPath().c_str(), &st) != 0) return base::ErrnoError("stat " + ProgramPath(), errno);
  if (!S_ISREG(st.st_mode)) return base::Error("stat " + ProgramPath() + ": not a regular file");
  return Record(md5, st);
}

base::Result<std::string> HashAndRecordProgramMD5() {
  auto [fd, open_err] = os::OpenRegularFile(ProgramPath(), O_RDONLY);
  if (open_err) return open_err;
  os::Descriptor program(fd);
  struct stat st {};
  if (::fstat(program.fd, &st) != 0) return base::ErrnoError("stat " + ProgramPath(), errno);
  return HashAndRecord(program.fd, st, std::chrono::nanoseconds(0));
}

}  // namespace tovak::update
