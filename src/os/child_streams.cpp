#include "os/child_streams.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <cerrno>

namespace tovak::os {
namespace {

// The kernel's default ceiling on descriptor numbers (fs.nr_open).
constexpr rlim_t kDescriptorScanLimit = 1 << 20;

// Moves a descriptor to 3 or above, so that placing the child's 0, 1 and 2
// never overwrites another one when the caller runs with those closed.
int AboveStdio(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int e = errno;
  ::close(fd);
  errno = e;
  return moved;
}

// 0, or the errno of the failure.
int OpenDevNull(int flags, Descriptor* fd) {
  int opened = AboveStdio(::open("/dev/null", flags | O_CLOEXEC));
  if (opened < 0) return errno;
  fd->Reset(opened);
  return 0;
}

// Whether the C library's close-from action can work in the child: it uses
// close_range(2) and, where that is refused (kernels before 5.9, older
// seccomp profiles), reads /proc/self/fd; without both it fails the start as
// "no such file or directory". The child has this process's seccomp filter
// and mounts, so the answer here holds there. /proc is looked at first, so a
// host that has it never sees the probe.
bool CloseFromWorks() {
  int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::close(dir);
    return true;
  }
#ifdef SYS_close_range
  // Closes nothing: no descriptor is that high.
  return ::syscall(SYS_close_range, ~0U, ~0U, 0) == 0;
#else
  return false;
#endif
}

// Closes in the child every descriptor above 2 that the exec would keep. The
// fallback looks at each number below the descriptor limit; one opened
// without close-on-exec by another thread after the look would still reach
// the child.
void CloseTheRest(posix_spawn_file_actions_t* actions) {
  if (CloseFromWorks()) {
    ::posix_spawn_file_actions_addclosefrom_np(actions, 3);
    return;
  }
  rlimit limit{};
  rlim_t top = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : kDescriptorScanLimit;
  if (top > kDescriptorScanLimit) top = kDescriptorScanLimit;
  for (int fd = 3; static_cast<rlim_t>(fd) < top; ++fd) {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) ::posix_spawn_file_actions_addclose(actions, fd);
  }
}

}  // namespace

base::Error MakePipe(Descriptor* read_end, Descriptor* write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::ErrnoError("pipe", errno);
  int r = AboveStdio(fds[0]);
  int w = AboveStdio(fds[1]);
  if (r < 0 || w < 0) {
    int e = errno;
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
    return base::ErrnoError("pipe", e);
  }
  read_end->Reset(r);
  write_end->Reset(w);
  return base::Error();
}

ChildStreams::ChildStreams() { ::posix_spawn_file_actions_init(&actions_); }

ChildStreams::~ChildStreams() { ::posix_spawn_file_actions_destroy(&actions_); }

base::Error ChildStreams::Prepare(int out_fd, int err_fd) {
  if (OpenDevNull(O_RDONLY, &stdin_) != 0) {
    // End of file at once, as from /dev/null: no writer is left.
    Descriptor write_end;
    if (base::Error err = MakePipe(&stdin_, &write_end)) return err.Prefixed("empty standard input: ");
  }
  if (out_fd < 0 || err_fd < 0) {
    if (int e = OpenDevNull(O_WRONLY, &discard_)) return base::ErrnoError("cannot open /dev/null for the discarded output", e);
  }
  ::posix_spawn_file_actions_adddup2(&actions_, stdin_.fd, 0);
  ::posix_spawn_file_actions_adddup2(&actions_, out_fd >= 0 ? out_fd : discard_.fd, 1);
  ::posix_spawn_file_actions_adddup2(&actions_, err_fd >= 0 ? err_fd : discard_.fd, 2);
  CloseTheRest(&actions_);
  return base::Error();
}

}  // namespace tovak::os
