#include "os/file_md5.h"

#include "base/md5.h"

#include "os/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <openssl/evp.h>

namespace tovak::os {
namespace {

// Pieces small enough to stay in the processor's cache between the read
// that fills one and the digest that consumes it.
constexpr size_t kPieceSize = 128 * 1024;
constexpr size_t kPieces = 4;
// Files of this size or more are read on a second thread while the digest runs.
constexpr off_t kOverlapFrom = static_cast<off_t>(2 * kPieceSize);

using DigestContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// One read of up to size bytes: the count read (0 at the end), or -1 with errno set.
ssize_t ReadPiece(int fd, char* into, size_t size) {
  for (;;) {
    ssize_t n = ::read(fd, into, size);
    if (n >= 0 || errno != EINTR) return n;
  }
}

base::Error FeedInTurn(int fd, const std::string& path, EVP_MD_CTX* ctx) {
  auto piece = std::make_unique<char[]>(kPieceSize);
  for (;;) {
    ssize_t n = ReadPiece(fd, piece.get(), kPieceSize);
    if (n < 0) return base::ErrnoError("read " + path, errno);
    if (n == 0) return base::Error();
    EVP_DigestUpdate(ctx, piece.get(), static_cast<size_t>(n));
  }
}

// A ring of pieces: a reader thread fills them in order while the caller
// digests the filled ones, so reading and hashing overlap.
class PieceRing {
 public:
  PieceRing() : storage_(std::make_unique<char[]>(kPieceSize * kPieces)) {}

  // The reader's side: fills pieces until the end of the file, a failure or Stop().
  void Fill(int fd) {
    for (size_t next = 0;; ++next) {
      Slot& slot = slots_[next % kPieces];
      {
        std::unique_lock lock(mu_);
        changed_.wait(lock, [&] { return !slot.filled || stopped_; });
        if (stopped_) return;
      }
      ssize_t n = ReadPiece(fd, Data(next), kPieceSize);
      int error = n < 0 ? errno : 0;
      {
        std::lock_guard lock(mu_);
        slot.size = n;
        slot.error = error;
        slot.filled = true;
      }
      changed_.notify_all();
      if (n <= 0) return;
    }
  }

  // The digest's side: consumes pieces in order until the end or a failure.
  base::Error Digest(const std::string& path, EVP_MD_CTX* ctx) {
    for (size_t next = 0;; ++next) {
      Slot& slot = slots_[next % kPieces];
      ssize_t n;
      int error;
      {
        std::unique_lock lock(mu_);
        changed_.wait(lock, [&] { return slot.filled; });
        n = slot.size;
        error = slot.error;
      }
      if (n < 0) return base::ErrnoError("read " + path, error);
      if (n == 0) return base::Error();
      EVP_DigestUpdate(ctx, Data(next), static_cast<size_t>(n));
      {
        std::lock_guard lock(mu_);
        slot.filled = false;
      }
      changed_.notify_all();
    }
  }

  void Stop() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    changed_.notify_all();
  }

 private:
  struct Slot {
    bool filled = false;
    ssize_t size = 0;
    int error = 0;
  };

  char* Data(size_t index) { return storage_.get() + (index % kPieces) * kPieceSize; }

  std::unique_ptr<char[]> storage_;
  Slot slots_[kPieces];
  std::mutex mu_;
  std::condition_variable changed_;
  bool stopped_ = false;
};

base::Error FeedOverlapped(int fd, const std::string& path, EVP_MD_CTX* ctx) {
  PieceRing ring;
  std::thread reader;
  try {
    reader = std::thread([&ring, fd] { ring.Fill(fd); });
  } catch (const std::system_error&) {
    return FeedInTurn(fd, path, ctx);  // no thread to spare: read and hash in turn
  }
  base::Error err = ring.Digest(path, ctx);
  ring.Stop();
  reader.join();
  return err;
}

}  // namespace

base::Result<std::string> HashFileMD5(const std::string& path) {
  auto [fd, open_err] = OpenRegularFile(path, O_RDONLY);
  if (open_err) return {"", open_err};
  Descriptor file{fd};
  return HashDescriptorMD5(file.fd, path);
}

base::Result<std::string> HashDescriptorMD5(int fd, const std::string& path) {
  DigestContext ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1)
    return {"", base::Error("md5: cannot set up the digest")};
  struct stat info {};
  bool large = ::fstat(fd, &info) == 0 && info.st_size >= kOverlapFrom;
  if (large) ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  base::Error err = large ? FeedOverlapped(fd, path, ctx.get()) : FeedInTurn(fd, path, ctx.get());
  if (err) return {"", err};
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &size) != 1) return {"", base::Error("md5: cannot finish the digest")};
  return {base::LowerHex(digest, size), base::Error()};
}

}  // namespace tovak::os
