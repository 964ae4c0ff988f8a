// Digests of bytes in memory as lower-case hex: MD5 for comparing programs
// with published checksums and for fingerprints, SHA-256 for the signed
// release statements.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tovak::base {

// The bytes as lower-case hex digits, two per byte.
std::string LowerHex(const unsigned char* bytes, size_t size);

// The MD5 of the bytes of a text, as 32 hex digits.
std::string MD5Hex(std::string_view data);

// The SHA-256 of the bytes of a text, as 64 hex digits.
std::string SHA256Hex(std::string_view data);
// The same as its 32 raw bytes.
std::string SHA256Bytes(std::string_view data);

}  // namespace tovak::base

namespace tovak::base {

// SHA-256 of bytes that arrive in pieces (a download on its way to disk).
class SHA256Stream {
 public:
  SHA256Stream();
  ~SHA256Stream();
  SHA256Stream(const SHA256Stream&) = delete;
  SHA256Stream& operator=(const SHA256Stream&) = delete;

  void Update(std::string_view bytes);
  // The digest of everything so far, as 64 hex digits; once only.
  std::string Hex();

 private:
  void* ctx_;  // EVP_MD_CTX
};

}  // namespace tovak::base
