/*
 * Inflates a zlib stream through a fixed stack buffer, appending each piece to the result until
 * zlib reports the end, an error or the size cap is passed. The final status is then turned into
 * an error text. Once inflateInit has succeeded, every return path must call inflateEnd, or zlib's
 * state leaks.
 */
#include "base/zlib.h"

#include <zlib.h>

namespace tovak::base {

Result<std::string> DecompressZlibToString(std::string_view data) {
  // Zeroing leaves the allocator hooks null, which makes zlib use its default ones.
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
    // Checked after each piece, so out never grows more than one 16 KiB chunk past the cap.
    if (out.size() > kMaxInflatedBytes) {
      inflateEnd(&stream);
      return {std::string(), Error("zlib: inflated data exceeds " + std::to_string(kMaxInflatedBytes) + " bytes")};
    }
    // Out of input before the stream's end: inflate reports no progress as Z_BUF_ERROR.
    if (status == Z_OK && stream.avail_in == 0 && stream.avail_out != 0) status = Z_BUF_ERROR;
  }

  Error err;
  switch (status) {
    case Z_STREAM_END: break;
    case Z_NEED_DICT: err = Error("zlib: stream asks for a preset dictionary"); break;
    case Z_BUF_ERROR: err = Error("zlib: unexpected end of stream"); break;
    case Z_MEM_ERROR: err = Error("zlib: out of memory"); break;
    default:
      err = Error(std::string("zlib: ") + (stream.msg != nullptr ? stream.msg : "corrupt stream"));
      break;
  }
  inflateEnd(&stream);
  if (err) return {std::string(), err};
  return {std::move(out), Error()};
}

}  // namespace tovak::base
