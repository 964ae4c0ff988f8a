#include "core/pass_lock.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>

#include "base/console.h"
#include "base/error.h"
#include "base/files.h"
#include "base/host.h"

namespace tovak::core {

std::string PassLockPath() { return base::HostPath("/opt/tovakagent/etc/.pass.lock"); }

void HoldPassLock() {
  // Close-on-exec (added by the open): a service a module starts must not
  // keep the lock after the pass. A FIFO or device in its place is refused
  // like any other file that is not a regular one.
  auto [fd, err] = base::OpenRegularFile(PassLockPath(), O_RDWR | O_CREAT, base::Links::kFollow, 0600);
  if (!err) {
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      err = base::ErrnoError("lock " + PassLockPath(), errno);
      ::close(fd);
      break;
    }
  }
  // The log is not set up yet: the operator hears of it on standard error.
  if (err) base::WriteStderr("Warning: this pass runs without its lock: " + err.text() + "\n");
  // Never closed: the lock goes when the process ends, however it ends.
}

}  // namespace tovak::core
