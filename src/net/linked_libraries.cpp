#include "net/linked_libraries.h"

#include <curl/curl.h>
#include <gnu/libc-version.h>
#include <openssl/crypto.h>

// The packages' versions, from cmake/SelfContained.cmake in a
// self-contained build; absent otherwise.
#ifndef TOVAK_DEB_OPENSSL
#define TOVAK_DEB_OPENSSL ""
#define TOVAK_DEB_LIBCURL ""
#define TOVAK_DEB_NGHTTP2 ""
#define TOVAK_DEB_ZLIB ""
#define TOVAK_DEB_GLIBC ""
#define TOVAK_DEB_LIBSTDCXX ""
#endif

namespace tovak::net {
namespace {

std::string Text(const char* s) { return s != nullptr ? s : ""; }

// The package's version where it was compiled in, else what the library says.
std::string Either(const char* package_version, const std::string& reported) {
  return *package_version != '\0' ? package_version : reported;
}

}  // namespace

LinkedLibraries LinkedLibraryVersions() {
  // libcurl reports the versions of the libraries it runs on, not those it was
  // compiled against; OpenSSL's own call gives its number without a name.
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  LinkedLibraries out;
  out.openssl = Either(TOVAK_DEB_OPENSSL, Text(OpenSSL_version(OPENSSL_VERSION_STRING)));
  out.libcurl = Either(TOVAK_DEB_LIBCURL, info != nullptr ? Text(info->version) : "");
  out.nghttp2 = Either(TOVAK_DEB_NGHTTP2, info != nullptr ? Text(info->nghttp2_version) : "");
  out.zlib = Either(TOVAK_DEB_ZLIB, info != nullptr ? Text(info->libz_version) : "");
  out.glibc = Either(TOVAK_DEB_GLIBC, Text(gnu_get_libc_version()));
  out.libstdcxx = Either(TOVAK_DEB_LIBSTDCXX, "");
  return out;
}

}  // namespace tovak::net
