// The libraries the program runs on, as linked into it: an operator must
// know them to tell when Debian's fixes call for a new release.
#pragma once

#include <string>

namespace tovak::net {

// Each the Debian package version of the -dev package whose static library
// a self-contained build bundles ("3.0.19-1~deb12u2" of libssl-dev), compiled
// in at build time: the version a fleet compares with Debian's security
// announcements. A build that links the system's shared libraries has no
// such versions; it names the upstream version each library reports at run
// time ("3.0.19"), and "" for libstdc++, which reports none.
struct LinkedLibraries {
  std::string openssl;
  std::string libcurl;
  std::string nghttp2;
  std::string zlib;
  std::string glibc;
  std::string libstdcxx;
};

LinkedLibraries LinkedLibraryVersions();

}  // namespace tovak::net
