#include "base/pass_lock.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <thread>

#include "base/host.h"

namespace tovak::base {
namespace {

// Close-on-exec: a service a module starts must not keep the lock after the pass.
int OpenLockFile() { return ::open(PassLockPath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600); }

}  // namespace

std::string PassLockPath() { return HostPath("/opt/tovakagent/etc/.pass.lock"); }

void HoldPassLock() {
  int fd = OpenLockFile();
  if (fd < 0) return;
  while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
  // Never closed: the lock goes when the process ends, however it ends.
}

bool HoldPassLockWithin(std::chrono::nanoseconds limit) {
  int fd = OpenLockFile();
  if (fd < 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;  // kept open until the process ends
    if (errno != EWOULDBLOCK && errno != EINTR) break;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::close(fd);
  return false;
}

}  // namespace tovak::base
