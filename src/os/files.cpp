#include "os/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <functional>
#include <mutex>
#include <vector>

namespace tovak::os {
namespace {

std::string DirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

base::Error WriteAll(int fd, std::string_view content) {
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Error(std::strerror(errno));
    }
    content.remove_prefix(static_cast<size_t>(n));
  }
  return base::Error();
}

std::string FileKind(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISLNK(mode)) return "a symbolic link";
  return "not a regular file";
}

std::mutex& WriterTurn() {
  static std::mutex turn;
  return turn;
}

}  // namespace

Descriptor::~Descriptor() { Reset(); }

void Descriptor::Reset(int f) {
  if (fd >= 0) ::close(fd);
  fd = f;
}

base::Result<int> OpenRegularFile(const std::string& path, int flags, Links links, mode_t create_mode) {
  flags |= O_NONBLOCK | O_CLOEXEC;
  if (links == Links::kRefuse) flags |= O_NOFOLLOW;
  int fd = ::open(path.c_str(), flags, create_mode);
  if (fd < 0) {
    int e = errno;
    // A socket or a FIFO without reader cannot be opened (ENXIO), a refused link
    // gives ELOOP, a directory opened for writing EISDIR: name what is there.
    struct stat st {};
    if ((e == ENXIO || e == ELOOP || e == EISDIR) && ::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      return base::Error("open " + path + ": is " + FileKind(st.st_mode) + ", not a regular file");
    }
    return base::ErrnoError("open " + path, e);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return base::ErrnoError("stat " + path, e);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return base::Error("open " + path + ": is " + FileKind(st.st_mode) + ", not a regular file");
  }
  // Regular files ignore O_NONBLOCK; clear it anyway so the descriptor behaves as a plain one.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

base::Result<std::string> ReadFile(const std::string& path, size_t max_bytes, Links links) {
  auto [fd, open_err] = OpenRegularFile(path, O_RDONLY, links);
  if (open_err) return {"", open_err};
  std::string content;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return {"", base::ErrnoError("read " + path, e)};
    }
    if (n == 0) break;
    if (content.size() + static_cast<size_t>(n) > max_bytes) {
      ::close(fd);
      return {"", base::Error("read " + path + ": larger than " + std::to_string(max_bytes) + " bytes")};
    }
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return {content, base::Error()};
}

namespace {

constexpr int kMaxLinks = 40;

bool OwnedByUs(uid_t uid) { return uid == 0 || uid == ::geteuid(); }
bool OurGroup(gid_t gid) { return gid == 0 || gid == ::getegid(); }

uint32_t LittleEndian(const unsigned char* p, size_t bytes) {
  uint32_t v = 0;
  for (size_t i = bytes; i-- > 0;) v = (v << 8) | p[i];
  return v;
}

// Whether the access-control list of the directory open at fd has an entry
// that grants write to a user or group other than ours. The mask is not
// applied: a later chmod can widen it without touching the entry. A
// directory this process cannot read is judged by its mode bits alone.
bool AclLetsOthersWrite(int fd) {
  // Extended attributes need a descriptor that is not O_PATH.
  Descriptor readable(::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (readable.fd < 0) return false;
  constexpr char kAccessAcl[] = "system.posix_acl_access";
  std::vector<unsigned char> acl(256);
  ssize_t n = ::fgetxattr(readable.fd, kAccessAcl, acl.data(), acl.size());
  if (n < 0 && errno == ERANGE) {
    ssize_t size = ::fgetxattr(readable.fd, kAccessAcl, nullptr, 0);
    if (size <= 0) return false;
    acl.resize(static_cast<size_t>(size));
    n = ::fgetxattr(readable.fd, kAccessAcl, acl.data(), acl.size());
  }
  // No list (ENODATA), or a file system without them: the mode bits say it all.
  if (n < 0) return false;
  // A version word, then entries of a 16-bit tag, 16-bit permissions and a
  // 32-bit id, all little-endian.
  constexpr size_t kHeader = 4, kEntry = 8;
  constexpr uint32_t kNamedUser = 0x02, kNamedGroup = 0x08, kWrite = 0x02;
  for (size_t at = kHeader; at + kEntry <= static_cast<size_t>(n); at += kEntry) {
    uint32_t tag = LittleEndian(&acl[at], 2);
    uint32_t perm = LittleEndian(&acl[at + 2], 2);
    uint32_t id = LittleEndian(&acl[at + 4], 4);
    if ((perm & kWrite) == 0) continue;
    if (tag == kNamedUser && !OwnedByUs(static_cast<uid_t>(id))) return true;
    if (tag == kNamedGroup && !OurGroup(static_cast<gid_t>(id))) return true;
  }
  return false;
}

// Nobody but root (or this process's user) can add, rename or delete entries
// of the directory open at fd, by its mode bits or its access-control list.
bool OnlyWeWrite(int fd, const struct stat& st) {
  if (!OwnedByUs(st.st_uid)) return false;
  if ((st.st_mode & S_IWOTH) != 0) return false;
  if ((st.st_mode & S_IWGRP) != 0 && !OurGroup(st.st_gid)) return false;
  return !AclLetsOthersWrite(fd);
}

// Others may add names to a root-owned sticky directory, but cannot rename
// or delete what root put there.
bool OthersCanReplaceEntries(int fd, const struct stat& st) {
  if (OnlyWeWrite(fd, st)) return false;
  return !(OwnedByUs(st.st_uid) && (st.st_mode & S_ISVTX) != 0);
}

std::vector<std::string> Components(const std::string& path) {
  std::vector<std::string> parts;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    std::string part = path.substr(pos, next - pos);
    if (!part.empty() && part != ".") parts.push_back(part);
    pos = next + 1;
  }
  return parts;
}

std::string Joined(const std::string& dir, const std::string& name) {
  return dir.empty() || dir.back() != '/' ? dir + "/" + name : dir + name;
}

}  // namespace

Directory::Directory(Directory&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      writable_by_others_(std::move(other.writable_by_others_)) {}

Directory& Directory::operator=(Directory&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    writable_by_others_ = std::move(other.writable_by_others_);
  }
  return *this;
}

Directory::~Directory() {
  if (fd_ >= 0) ::close(fd_);
}

void Directory::Sync() const {
  if (fd_ >= 0) ::fsync(fd_);
}

base::Result<Directory> OpenDirectory(const std::string& path, const std::string& failure_prefix) {
  const std::string prefix = failure_prefix.empty() ? "open " + path : failure_prefix;
  bool absolute = !path.empty() && path.front() == '/';
  Descriptor current(::open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (current.fd < 0) return base::ErrnoError(prefix, errno);
  std::string shown = absolute ? "/" : ".";
  std::string writable_by_others;
  struct stat st {};
  if (::fstat(current.fd, &st) != 0) return base::ErrnoError(prefix, errno);
  if (OthersCanReplaceEntries(current.fd, st)) writable_by_others = shown;

  // Components still to walk, the next one last.
  std::vector<std::string> todo = Components(path);
  std::reverse(todo.begin(), todo.end());
  int links = 0;
  while (!todo.empty()) {
    std::string name = todo.back();
    todo.pop_back();
    std::string here = Joined(shown, name);
    struct stat entry {};
    if (::fstatat(current.fd, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) return base::ErrnoError(prefix, errno);
    if (S_ISLNK(entry.st_mode)) {
      struct stat holder {};
      if (::fstat(current.fd, &holder) != 0) return base::ErrnoError(prefix, errno);
      // Only root could have made this link and put it here: its choice.
      if (!OwnedByUs(entry.st_uid) || !OnlyWeWrite(current.fd, holder)) {
        return base::Error(prefix + ": " + here + " is a symbolic link, not followed");
      }
      if (++links > kMaxLinks) return base::ErrnoError(prefix, ELOOP);
      char target[PATH_MAX];
      ssize_t n = ::readlinkat(current.fd, name.c_str(), target, sizeof target - 1);
      if (n < 0) return base::ErrnoError(prefix, errno);
      std::string to(target, static_cast<size_t>(n));
      std::vector<std::string> more = Components(to);
      todo.insert(todo.end(), more.rbegin(), more.rend());
      if (!to.empty() && to.front() == '/') {
        Descriptor root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (root.fd < 0) return base::ErrnoError(prefix, errno);
        std::swap(current.fd, root.fd);
        if (::fstat(current.fd, &st) == 0 && writable_by_others.empty() && OthersCanReplaceEntries(current.fd, st)) {
          writable_by_others = "/";
        }
      }
      shown = here;
      continue;
    }
    // Swapped for a link since the look above: O_NOFOLLOW refuses it.
    Descriptor next(::openat(current.fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.fd < 0) return base::ErrnoError(prefix, errno == ELOOP ? ENOTDIR : errno);
    if (::fstat(next.fd, &st) != 0) return base::ErrnoError(prefix, errno);
    if (!S_ISDIR(st.st_mode)) return base::ErrnoError(prefix, ENOTDIR);
    if (writable_by_others.empty() && OthersCanReplaceEntries(next.fd, st)) writable_by_others = here;
    std::swap(current.fd, next.fd);
    shown = here;
  }
  // A plain descriptor: listing the directory and flushing it need one.
  Directory dir;
  dir.fd_ = ::openat(current.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir.fd_ < 0) return base::ErrnoError(prefix, errno);
  dir.path_ = path;
  dir.writable_by_others_ = writable_by_others;
  return dir;
}

std::string WritableByOthers(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return "";
  // A directory that cannot be opened (a refused link) is judged by its parent.
  for (std::string at = dir; !at.empty();) {
    auto [opened, err] = OpenDirectory(at);
    if (!err) return opened.writable_by_others();
    std::string up = DirOf(at);
    if (up == at) break;
    at = up;
  }
  return "";
}

namespace {

std::vector<std::string> EntryNames(int dir_fd) {
  std::vector<std::string> names;
  int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return names;
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    ::close(fd);
    return names;
  }
  while (dirent* e = ::readdir(listing)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(listing);
  return names;
}

}  // namespace

void RemoveTreeIn(int dir_fd) {
  for (const auto& name : EntryNames(dir_fd)) {
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      Descriptor sub(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub.fd >= 0) RemoveTreeIn(sub.fd);
      ::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR);
    } else {
      ::unlinkat(dir_fd, name.c_str(), 0);
    }
  }
}

void RemoveEntriesIn(int dir_fd, const std::function<bool(std::string_view)>& wanted) {
  for (const auto& name : EntryNames(dir_fd)) {
    if (wanted(name)) ::unlinkat(dir_fd, name.c_str(), 0);
  }
}

constexpr size_t kTemporarySuffix = 16;

bool IsTemporaryOf(std::string_view entry, const std::string& name) {
  std::string stem = "." + name + ".tmp";
  if (entry == stem) return true;
  if (!entry.starts_with(stem + ".") || entry.size() != stem.size() + 1 + kTemporarySuffix) return false;
  return entry.substr(stem.size() + 1).find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

namespace {

// Deletes what killed writes of name left in dir. Writers of one file take
// turns (in one process by WriterTurn, between processes by the pass lock).
void RemoveLeftovers(const Directory& dir, const std::string& name) {
  RemoveEntriesIn(dir.fd(), [&](std::string_view entry) { return IsTemporaryOf(entry, name); });
}

std::string TemporaryName(const std::string& name) {
  uint64_t random = 0;
  // Without the kernel's random source, the process and the time still make
  // a name that O_EXCL checks.
  if (RandomBytes(&random, sizeof random)) {
    random = (static_cast<uint64_t>(::getpid()) << 32) ^ static_cast<uint64_t>(::time(nullptr)) ^
             reinterpret_cast<uintptr_t>(&name);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string suffix(kTemporarySuffix, '0');
  for (size_t i = 0; i < kTemporarySuffix; ++i) suffix[i] = kHex[(random >> (4 * i)) & 15];
  return "." + name + ".tmp." + suffix;
}

}  // namespace

base::Error AtomicFile::Open(const std::string& path, const WriteOptions& options) {
  Discard();
  path_ = path;
  options_ = options;
  auto slash = path.rfind('/');
  name_ = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name_.empty() || name_ == "." || name_ == "..") return base::ErrnoError("open " + path, EISDIR);
  auto [dir, err] = OpenDirectory(DirOf(path), "open " + path);
  if (err) return err;
  dir_ = std::move(dir);
  // A link is replaced (never followed); anything else that is not a regular
  // file (a FIFO, a directory) is left as it is.
  struct stat there {};
  if (::fstatat(dir_.fd(), name_.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(there.st_mode) &&
      !S_ISLNK(there.st_mode)) {
    return base::Error("open " + path + ": is " + FileKind(there.st_mode) + ", not a regular file");
  }
  RemoveLeftovers(dir_, name_);
  for (int attempt = 0; attempt < 10; ++attempt) {
    temp_ = TemporaryName(name_);
    fd_ = ::openat(dir_.fd(), temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, options.mode & 0777);
    if (fd_ >= 0 || errno != EEXIST) break;
  }
  if (fd_ < 0) {
    int e = errno;
    temp_.clear();
    return base::ErrnoError("open " + path, e);
  }
  return base::Error();
}

base::Error AtomicFile::Write(std::string_view bytes) {
  if (fd_ < 0) return base::ErrnoError("write " + path_, EBADF);
  if (base::Error err = WriteAll(fd_, bytes)) {
    Discard();
    return base::Error("write " + path_ + ": " + err.text());
  }
  return base::Error();
}

base::Error AtomicFile::Fail(const std::string& op, int errnum) {
  Discard();
  return base::ErrnoError(op + " " + path_, errnum);
}

namespace {

// Gives the file open at fd the bits and owner of the regular file name in
// dir, where nobody but root could have put it there; returns the failed
// step ("chmod", "chown") with errno set, or nullptr. kept tells whether
// there was such a file.
const char* TakeBitsAndOwner(const Directory& dir, const std::string& name, int fd, bool& kept) {
  struct stat old {};
  kept = dir.writable_by_others().empty() && ::fstatat(dir.fd(), name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISREG(old.st_mode);
  if (!kept) return nullptr;
  if (::fchmod(fd, old.st_mode & 0777) != 0) return "chmod";
  // Only root can give a file away; a non-root writer already owns the old file.
  if ((old.st_uid != ::geteuid() || old.st_gid != ::getegid()) && ::fchown(fd, old.st_uid, old.st_gid) != 0) {
    return "chown";
  }
  return nullptr;
}

}  // namespace

base::Error GiveBitsAndOwnerOf(const std::string& target, const std::string& path) {
  auto [fd, open_err] = OpenRegularFile(path, O_RDONLY, Links::kRefuse);
  if (open_err) return open_err;
  Descriptor file(fd);
  auto slash = target.rfind('/');
  std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  auto [dir, dir_err] = OpenDirectory(DirOf(target));
  if (dir_err) return dir_err;
  bool kept = false;
  if (const char* step = TakeBitsAndOwner(dir, name, file.fd, kept)) return base::ErrnoError(std::string(step) + " " + path, errno);
  return base::Error();
}

base::Error AtomicFile::Commit() {
  if (fd_ < 0) return base::ErrnoError("write " + path_, EBADF);
  bool kept = false;
  if (const char* step = TakeBitsAndOwner(dir_, name_, fd_, kept)) return Fail(step, errno);
  if (!kept && options_.exact && ::fchmod(fd_, options_.mode & 0777) != 0) return Fail("chmod", errno);
  if (options_.durable && ::fsync(fd_) != 0) return Fail("sync", errno);
  int closed = ::close(fd_);
  fd_ = -1;
  if (closed != 0) return Fail("close", errno);
  if (::renameat(dir_.fd(), temp_.c_str(), dir_.fd(), name_.c_str()) != 0) return Fail("rename", errno);
  temp_.clear();
  if (options_.durable) dir_.Sync();
  return base::Error();
}

void AtomicFile::Discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temp_.empty() && dir_.fd() >= 0) ::unlinkat(dir_.fd(), temp_.c_str(), 0);
  temp_.clear();
}

base::Error WriteFileAtomic(const std::string& path, std::string_view content, mode_t new_mode) {
  return WriteFileAtomic(path, content, WriteOptions{.mode = new_mode});
}

base::Error WriteFileAtomic(const std::string& path, std::string_view content, const WriteOptions& options) {
  std::lock_guard turn(WriterTurn());
  AtomicFile file;
  if (base::Error err = file.Open(path, options)) return err;
  if (base::Error err = file.Write(content)) return err;
  return file.Commit();
}

base::Error RemoveFile(const std::string& path, Missing missing) {
  auto slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  auto [dir, err] = OpenDirectory(DirOf(path), "remove " + path);
  if (err) {
    bool gone = missing == Missing::kFine && !PathExists(DirOf(path));
    return gone ? base::Error() : err;
  }
  if (::unlinkat(dir.fd(), name.c_str(), 0) != 0 && !(errno == ENOENT && missing == Missing::kFine)) {
    return base::ErrnoError("remove " + path, errno);
  }
  return base::Error();
}

void SyncParentDirectory(const std::string& path) {
  int dir = ::open(DirOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  ::fsync(dir);
  ::close(dir);
}

base::Error MakeDirs(const std::string& path, mode_t mode) {
  std::string partial;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    partial = path.substr(0, pos);
    if (partial.empty()) continue;
    if (::mkdir(partial.c_str(), mode) != 0 && errno != EEXIST) return base::ErrnoError("mkdir " + partial, errno);
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::ErrnoError("mkdir " + path, errno);
  if (!S_ISDIR(st.st_mode)) return base::ErrnoError("mkdir " + path, ENOTDIR);
  return base::Error();
}

bool PathExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

namespace {

// The kernel's random source as a device, where getrandom(2) is missing
// (older kernels, sandboxes that refuse it): the same pool, once seeded.
base::Error ReadURandom(unsigned char* p, size_t size) {
  Descriptor device(::open("/dev/urandom", O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (device.fd < 0) return base::ErrnoError("getrandom is not available, and open /dev/urandom", errno);
  struct stat st {};
  if (::fstat(device.fd, &st) != 0 || !S_ISCHR(st.st_mode)) {
    return base::Error("getrandom is not available, and /dev/urandom is not a character device");
  }
  while (size > 0) {
    ssize_t n = ::read(device.fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return base::ErrnoError("read /dev/urandom", n < 0 ? errno : EIO);
    p += n;
    size -= static_cast<size_t>(n);
  }
  return base::Error();
}

}  // namespace

base::Error RandomBytes(void* buffer, size_t size) {
  auto* p = static_cast<unsigned char*>(buffer);
  while (size > 0) {
    ssize_t n = ::getrandom(p, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == ENOSYS) return ReadURandom(p, size);
      return base::ErrnoError("getrandom", errno);
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return base::Error();
}

}  // namespace tovak::os
