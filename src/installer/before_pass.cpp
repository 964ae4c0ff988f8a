#include "installer/before_pass.h"

#include <unistd.h>
#include <cerrno>

#include "base/error.h"
#include "installer/install_update.h"
#include "os/files.h"
#include "os/host.h"
#include "os/pass_lock.h"
#include "update/program_files.h"

namespace tovak::installer {

std::string BeforePass() {
  // A pass that still holds the lock fetches the checksum file itself.
  if (base::Error err = os::HoldPassLockWithin(os::Scaled(kLockWait))) return "Nothing done before the pass: " + err.text();
  std::string note = RemoveLeftovers();
  const std::string checksum = update::ChecksumPath();
  if (::unlink(checksum.c_str()) != 0 && errno != ENOENT) {
    note += (note.empty() ? "" : "; ") + base::ErrnoError("cannot remove " + checksum, errno).text();
  }
  const std::string fresh = update::NewProgramPath();
  std::string line = os::PathExists(fresh)
                         ? "Not installing " + fresh + " before the pass: it is installed after a pass that finds it still published"
                         : "Nothing to install before the pass";
  return WithNote(line, note);
}

}  // namespace tovak::installer
