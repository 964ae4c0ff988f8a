// The libraries the transport runs on, as linked into this program: an
// operator must know them to tell when Debian's fixes call for a new release.
#pragma once

#include <string>

namespace tovak::net {

struct LinkedLibraries {
  std::string openssl;  // "3.0.15"; "" when not known
  std::string libcurl;
  std::string nghttp2;
  std::string zlib;
};

LinkedLibraries LinkedLibraryVersions();

}  // namespace tovak::net
