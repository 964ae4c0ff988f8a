#include "base/zlib.h"

#include <zlib.h>

namespace tovak::base {
namespace {

// Why inflate stopped short of the stream's end, in a few words.
Error InflateFailure(int status, const z_stream& stream) {
  switch (status) {
    case Z_NEED_DICT: return Error("zlib: stream asks for a preset dictionary");
    case Z_BUF_ERROR: return Error("zlib: unexpected end of stream");
    case Z_MEM_ERROR: return Error("zlib: out of memory");
    default: return Error(std::string("zlib: ") + (stream.msg != nullptr ? stream.msg : "corrupt stream"));
  }
}

}  // namespace

Result<std::string> DecompressZlibToString(std::string_view data) {
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) return {std::string(), Error("zlib: cannot start inflation")};
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());

  std::string out;
  char chunk[16384];
  int status = Z_OK;
  while (status == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(chunk);
    stream.avail_out = sizeof chunk;
    status = inflate(&stream, Z_NO_FLUSH);
    out.append(chunk, sizeof chunk - stream.avail_out);
    if (out.size() > kMaxInflatedBytes) {
      inflateEnd(&stream);
      return {std::string(), Error("zlib: inflated data exceeds " + std::to_string(kMaxInflatedBytes) + " bytes")};
    }
    // Out of input before the stream's end: inflate reports no progress as Z_BUF_ERROR.
    if (status == Z_OK && stream.avail_in == 0 && stream.avail_out != 0) status = Z_BUF_ERROR;
  }

  Error err = status == Z_STREAM_END ? Error() : InflateFailure(status, stream);
  inflateEnd(&stream);
  if (err) return {std::string(), err};
  return {std::move(out), Error()};
}

struct GzipInflater::Stream {
  z_stream z{};
  bool ready = false;
  ~Stream() {
    if (ready) inflateEnd(&z);
  }
};

GzipInflater::GzipInflater(std::uint64_t max_output, Receiver receiver)
    : stream_(std::make_unique<Stream>()), max_output_(max_output), receiver_(std::move(receiver)) {
  // 16 + window bits: a gzip header and trailer, not zlib's.
  stream_->ready = inflateInit2(&stream_->z, 16 + MAX_WBITS) == Z_OK;
  if (!stream_->ready) failure_ = Error("zlib: cannot start inflation");
}

GzipInflater::~GzipInflater() = default;

Error GzipInflater::Feed(std::string_view compressed) {
  if (failure_) return failure_;
  if (compressed.empty()) return Error();
  if (ended_) return failure_ = Error("gzip: bytes after the end of the stream");
  z_stream& z = stream_->z;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  z.avail_in = static_cast<uInt>(compressed.size());
  char chunk[65536];
  // Until all input is taken and the last output piece was not full (more may wait).
  do {
    z.next_out = reinterpret_cast<Bytef*>(chunk);
    z.avail_out = sizeof chunk;
    int status = inflate(&z, Z_NO_FLUSH);
    if (status == Z_BUF_ERROR) break;  // no progress possible: the input is taken
    if (status != Z_OK && status != Z_STREAM_END) return failure_ = InflateFailure(status, z);
    size_t produced = sizeof chunk - z.avail_out;
    inflated_ += produced;
    if (inflated_ > max_output_) {
      return failure_ = Error("gzip: inflates to more than " + std::to_string(max_output_) + " bytes");
    }
    if (produced > 0) {
      if (Error err = receiver_(std::string_view(chunk, produced))) return failure_ = err;
    }
    ended_ = status == Z_STREAM_END;
  } while (!ended_ && (z.avail_in > 0 || z.avail_out == 0));
  if (ended_ && z.avail_in > 0) return failure_ = Error("gzip: bytes after the end of the stream");
  return Error();
}

Error GzipInflater::Finish() const {
  if (failure_) return failure_;
  if (!ended_) return Error("gzip: unexpected end of stream");
  return Error();
}

}  // namespace tovak::base
