// Access-control lists for tests: written as the kernel's extended
// attribute, so no library or tool is needed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tovak::testing {

// An access-control list's entry: tag (2 a named user, 8 a named group),
// permissions (4 read, 2 write, 1 search) and id.
struct AclEntry {
  uint16_t tag;
  uint16_t perm;
  uint32_t id;
};

// Gives path an access-control list with the owner's, group's and others'
// entries from its mode plus extra and a mask that lets them through; false
// where the file system has none. No extra entries: nothing is changed.
bool SetAcl(const std::string& path, const std::vector<AclEntry>& extra);

}  // namespace tovak::testing
