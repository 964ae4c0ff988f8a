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

std::string Digest(std::string_view data, const EVP_MD* md) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, md, nullptr);
  return std::string(reinterpret_cast<const char*>(digest), size);
}

std::string DigestHex(std::string_view data, const EVP_MD* md) {
  std::string digest = Digest(data, md);
  return LowerHex(reinterpret_cast<const unsigned char*>(digest.data()), digest.size());
}

}  // namespace

std::string MD5Hex(std::string_view data) { return DigestHex(data, EVP_md5()); }

std::string SHA256Hex(std::string_view data) { return DigestHex(data, EVP_sha256()); }

std::string SHA256Bytes(std::string_view data) { return Digest(data, EVP_sha256()); }

}  // namespace tovak::base

namespace tovak::base {

SHA256Stream::SHA256Stream() : ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr);
}

SHA256Stream::~SHA256Stream() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void SHA256Stream::Update(std::string_view bytes) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size());
}

std::string SHA256Stream::Hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), digest, &size);
  return LowerHex(digest, size);
}

}  // namespace tovak::base
