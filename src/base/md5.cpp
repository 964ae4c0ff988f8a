#include "base/md5.h"

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

#include <openssl/evp.h>

namespace tovak::base {
namespace {

constexpr size_t kPieceSize = 64 * 1024;

struct Descriptor {
  int fd;
  ~Descriptor() { ::close(fd); }
};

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

}  // namespace

Result<std::string> HashFileMD5(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {"", ErrnoError("open " + path, errno)};
  Descriptor file{fd};

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1)
    return {"", Error("md5: cannot set up the digest")};
  auto piece = std::make_unique<char[]>(kPieceSize);
  for (;;) {
    ssize_t n = ::read(file.fd, piece.get(), kPieceSize);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {"", ErrnoError("read " + path, errno)};
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), piece.get(), static_cast<size_t>(n));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &size) != 1) return {"", Error("md5: cannot finish the digest")};
  return {LowerHex(digest, size), Error()};
}

std::string MD5Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_md5(), nullptr);
  return LowerHex(digest, size);
}

}  // namespace tovak::base
