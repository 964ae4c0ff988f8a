/*
 * Builds a POSIX access-control list by hand from a file's mode bits and the caller's extra
 * entries, then stores it with setxattr.
 */
#include "support/access_control.h"

#include <sys/stat.h>
#include <sys/xattr.h>

namespace tovak::testing {

bool SetAcl(const std::string& path, const std::vector<AclEntry>& extra) {
  if (extra.empty()) return true;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  std::vector<AclEntry> entries = {{0x01, static_cast<uint16_t>((st.st_mode >> 6) & 7), 0xffffffff}};
  // Entries go in ascending tag order, which the kernel requires: named users before the owning
  // group, named groups after it.
  for (const AclEntry& e : extra) {
    if (e.tag == 0x02) entries.push_back(e);
  }
  entries.push_back({0x04, static_cast<uint16_t>((st.st_mode >> 3) & 7), 0xffffffff});
  for (const AclEntry& e : extra) {
    if (e.tag == 0x08) entries.push_back(e);
  }
  entries.push_back({0x10, 7, 0xffffffff});
  entries.push_back({0x20, static_cast<uint16_t>(st.st_mode & 7), 0xffffffff});
  std::string blob;
  // Lowest byte first on any host: put(2, 4) appends 02 00 00 00.
  auto put = [&](uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) blob.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  put(2, 4);
  for (const AclEntry& e : entries) {
    put(e.tag, 2);
    put(e.perm, 2);
    put(e.id, 4);
  }
  return ::setxattr(path.c_str(), "system.posix_acl_access", blob.data(), blob.size(), 0) == 0;
}

}  // namespace tovak::testing
