#include "base/error.h"

#include <cstring>

namespace tovak::base {

Error ErrnoError(const std::string& what, int errnum) {
  // Lower-case first letter, like the platform's own texts ("no such file or directory").
  std::string reason = std::strerror(errnum);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z' && (reason.size() < 2 || !(reason[1] >= 'A' && reason[1] <= 'Z'))) {
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  }
  return Error(what + ": " + reason);
}

}  // namespace tovak::base
