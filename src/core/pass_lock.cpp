#include "core/pass_lock.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>

#include "base/host.h"

namespace tovak::core {

std::string PassLockPath() { return base::HostPath("/opt/tovakagent/etc/.pass.lock"); }

void HoldPassLock() {
  // Close-on-exec: a service a module starts must not keep the lock after the pass.
  int fd = ::open(PassLockPath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
  // Never closed: the lock goes when the process ends, however it ends.
}

}  // namespace tovak::core
