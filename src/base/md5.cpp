#include "base/md5.h"

#include <openssl/evp.h>

namespace tovak::base {

std::string LowerHex(const unsigned char* bytes, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0x0f];
  }
  return out;
}

namespace {

std::string DigestHex(std::string_view data, const EVP_MD* md) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, md, nullptr);
  return LowerHex(digest, size);
}

}  // namespace

std::string MD5Hex(std::string_view data) { return DigestHex(data, EVP_md5()); }

std::string SHA256Hex(std::string_view data) { return DigestHex(data, EVP_sha256()); }

}  // namespace tovak::base
