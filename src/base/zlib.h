// zlib inflation (RFC 1950, no preset dictionary), shared by the modules whose
// configurations arrive compressed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/result.h"

namespace tovak::base {

// The most a stream may inflate to. The compressed text comes from a server;
// at zlib's ratio of about 1000:1 a small answer could otherwise ask for
// gigabytes.
inline constexpr size_t kMaxInflatedBytes = 32 * 1024 * 1024;

// Inflates one zlib stream into its bytes, unchanged. A malformed header, a
// header asking for a dictionary, corrupt or truncated data, an Adler-32
// mismatch and a stream inflating to more than kMaxInflatedBytes give a
// failure and empty text. Bytes after the stream are ignored.
Result<std::string> DecompressZlibToString(std::string_view data);

// Inflates one gzip stream (RFC 1952: a compressed release) as its pieces
// arrive, handing each inflated piece on at once, so neither side is ever
// held whole. Corrupt data, a CRC or length mismatch, bytes after the
// stream, a stream inflating to more than max_output, or a failure of the
// receiver end it.
class GzipInflater {
 public:
  using Receiver = std::function<Error(std::string_view)>;
  GzipInflater(std::uint64_t max_output, Receiver receiver);
  ~GzipInflater();
  GzipInflater(const GzipInflater&) = delete;
  GzipInflater& operator=(const GzipInflater&) = delete;

  Error Feed(std::string_view compressed);
  // None when the stream ended whole; else why not (truncated, an earlier failure).
  Error Finish() const;
  std::uint64_t inflated() const { return inflated_; }

 private:
  struct Stream;
  std::unique_ptr<Stream> stream_;
  std::uint64_t max_output_;
  Receiver receiver_;
  std::uint64_t inflated_ = 0;
  bool ended_ = false;
  Error failure_;
};

}  // namespace tovak::base
