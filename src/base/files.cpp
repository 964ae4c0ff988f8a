#include "base/files.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tovak::base {
namespace {

std::string DirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Error WriteAll(int fd, std::string_view content) {
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(std::strerror(errno));
    }
    content.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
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

Descriptor::~Descriptor() {
  if (fd >= 0) ::close(fd);
}

Result<int> OpenRegularFile(const std::string& path, int flags, Links links, mode_t create_mode) {
  flags |= O_NONBLOCK | O_CLOEXEC;
  if (links == Links::kRefuse) flags |= O_NOFOLLOW;
  int fd = ::open(path.c_str(), flags, create_mode);
  if (fd < 0) {
    int e = errno;
    // A socket or a FIFO without reader cannot be opened (ENXIO), a refused link
    // gives ELOOP, a directory opened for writing EISDIR: name what is there.
    struct stat st {};
    if ((e == ENXIO || e == ELOOP || e == EISDIR) && ::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      return Error("open " + path + ": is " + FileKind(st.st_mode) + ", not a regular file");
    }
    return ErrnoError("open " + path, e);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return ErrnoError("stat " + path, e);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error("open " + path + ": is " + FileKind(st.st_mode) + ", not a regular file");
  }
  // Regular files ignore O_NONBLOCK; clear it anyway so the descriptor behaves as a plain one.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

Result<std::string> ReadFile(const std::string& path, size_t max_bytes, Links links) {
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
      return {"", ErrnoError("read " + path, e)};
    }
    if (n == 0) break;
    if (content.size() + static_cast<size_t>(n) > max_bytes) {
      ::close(fd);
      return {"", Error("read " + path + ": larger than " + std::to_string(max_bytes) + " bytes")};
    }
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return {content, Error()};
}

Error WriteFileAtomic(const std::string& path, std::string_view content, mode_t new_mode) {
  struct stat old {};
  bool exists = ::stat(path.c_str(), &old) == 0;

  // One temporary name per target: what a killed writer left is replaced by
  // the next write instead of piling up. Writers of one process take turns
  // (passes do so by the pass lock).
  std::lock_guard turn(WriterTurn());
  std::string tmp = DirOf(path) + "/." + std::filesystem::path(path).filename().string() + ".tmp";
  ::unlink(tmp.c_str());
  // The kernel applies the umask to a new file's mode; an existing file's bits are copied below.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, exists ? 0600 : new_mode);
  if (fd < 0) return ErrnoError("open " + path, errno);

  auto fail = [&](const std::string& op, int errnum) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return ErrnoError(op + " " + path, errnum);
  };
  if (Error err = WriteAll(fd, content)) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return Error("write " + path + ": " + err.text());
  }
  if (exists) {
    if (::fchmod(fd, old.st_mode & 07777) != 0) return fail("chmod", errno);
    // Only root can give a file away; a non-root writer already owns the old file.
    if ((old.st_uid != ::geteuid() || old.st_gid != ::getegid()) && ::fchown(fd, old.st_uid, old.st_gid) != 0) {
      return fail("chown", errno);
    }
  }
  if (::fsync(fd) != 0) return fail("sync", errno);
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return ErrnoError("close " + path, e);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return ErrnoError("rename " + path, e);
  }
  SyncParentDirectory(path);
  return Error();
}

void SyncParentDirectory(const std::string& path) {
  int dir = ::open(DirOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  ::fsync(dir);
  ::close(dir);
}

Error MakeDirs(const std::string& path, mode_t mode) {
  std::string partial;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    partial = path.substr(0, pos);
    if (partial.empty()) continue;
    if (::mkdir(partial.c_str(), mode) != 0 && errno != EEXIST) return ErrnoError("mkdir " + partial, errno);
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return ErrnoError("mkdir " + path, errno);
  if (!S_ISDIR(st.st_mode)) return ErrnoError("mkdir " + path, ENOTDIR);
  return Error();
}

bool PathExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

Error RandomBytes(void* buffer, size_t size) {
  auto* p = static_cast<unsigned char*>(buffer);
  while (size > 0) {
    ssize_t n = ::getrandom(p, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("getrandom", errno);
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return Error();
}

}  // namespace tovak::base
