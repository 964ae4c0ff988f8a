#include "os/pass_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <cerrno>
#include <thread>

#include "base/error.h"
#include "os/console.h"
#include "os/files.h"
#include "os/host.h"
#include "os/layout.h"

namespace tovak::os {
namespace {

// Close-on-exec (added by the open): a service a module starts must not keep
// the lock after the pass. A FIFO or device in its place is refused like any
// other file that is not a regular one.
base::Result<int> OpenLockFile() { return OpenRegularFile(PassLockPath(), O_RDWR | O_CREAT, Links::kFollow, 0600); }

}  // namespace

std::string PassLockPath() { return layout::EtcFile(".pass.lock"); }

void HoldPassLock() {
  auto [fd, err] = OpenLockFile();
  if (!err) {
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      err = base::ErrnoError("lock " + PassLockPath(), errno);
      ::close(fd);
      break;
    }
  }
  // The log is not set up yet: the operator hears of it on standard error.
  if (err) WriteStderr("Warning: this pass runs without its lock: " + err.text() + "\n");
  // Never closed: the lock goes when the process ends, however it ends.
}

base::Error HoldPassLockWithin(std::chrono::nanoseconds limit, bool* still_held) {
  if (still_held != nullptr) *still_held = false;
  auto [fd, err] = OpenLockFile();
  if (err) return err.Prefixed("the pass lock cannot be opened: ");
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return base::Error();  // kept open until the process ends
    if (errno != EWOULDBLOCK && errno != EINTR) {
      err = base::ErrnoError("lock " + PassLockPath(), errno);
      ::close(fd);
      return err;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::close(fd);
  if (still_held != nullptr) *still_held = true;
  return base::Error("the pass lock " + PassLockPath() + " is still held");
}

}  // namespace tovak::os
