#include "net/linked_libraries.h"

#include <curl/curl.h>
#include <openssl/crypto.h>

namespace tovak::net {
namespace {

std::string Text(const char* s) { return s != nullptr ? s : ""; }

}  // namespace

LinkedLibraries LinkedLibraryVersions() {
  // libcurl reports the versions of the libraries it runs on, not those it was
  // compiled against; OpenSSL's own call gives its number without a name.
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  LinkedLibraries out;
  out.openssl = Text(OpenSSL_version(OPENSSL_VERSION_STRING));
  if (info != nullptr) {
    out.libcurl = Text(info->version);
    out.zlib = Text(info->libz_version);
    out.nghttp2 = Text(info->nghttp2_version);
  }
  return out;
}

}  // namespace tovak::net
