// The gzip inflation of a compressed release, fed as a download delivers it.
#include "base/zlib.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.h"

namespace tovak::base {
namespace {

std::string Bytes() {
  std::string bytes;
  for (int i = 0; i < 200000; ++i) bytes += static_cast<char>((i * 13 + i / 700) & 0xff);
  return bytes;
}

// Inflates gz in pieces of the given size; the bytes handed on, and why it failed.
std::pair<std::string, std::string> InflateInPieces(const std::string& gz, size_t piece, uint64_t limit) {
  std::string out;
  GzipInflater inflater(limit, [&](std::string_view bytes) {
    out.append(bytes);
    return Error();
  });
  for (size_t at = 0; at < gz.size(); at += piece) {
    if (Error err = inflater.Feed(std::string_view(gz).substr(at, piece))) return {out, err.text()};
  }
  if (Error err = inflater.Finish()) return {out, err.text()};
  EXPECT_EQ(inflater.inflated(), out.size());
  return {out, ""};
}

TEST(GzipInflater, InflatesWhateverThePiecesAndRefusesWhatIsNotOneWholeStream) {
  const std::string data = Bytes();
  const std::string gz = testing::Gzipped(data);
  std::string corrupt = gz;
  corrupt[gz.size() / 2] = static_cast<char>(corrupt[gz.size() / 2] ^ 0x55);
  std::string bad_crc = gz;
  bad_crc[gz.size() - 6] = static_cast<char>(bad_crc[gz.size() - 6] ^ 1);
  struct Case {
    std::string name;
    std::string gz;
    uint64_t limit;
    std::string failure;  // a part of it; "" for success
  } cases[] = {
      {"whole", gz, data.size(), ""},
      {"corrupt", corrupt, data.size(), "zlib: "},
      {"CRC mismatch", bad_crc, data.size(), "zlib: incorrect data check"},
      {"truncated", gz.substr(0, gz.size() - 3), data.size(), "gzip: unexpected end of stream"},
      {"bytes after the stream", gz + "x", data.size(), "gzip: bytes after the end of the stream"},
      {"a zlib stream, not gzip", std::string("\x78\x9c\xcb\x48\xcd\xc9\xc9\x07\x00\x06\x2c\x02\x15", 13), 100,
       "zlib: incorrect header check"},
      {"past the limit", gz, data.size() - 1, "gzip: inflates to more than " + std::to_string(data.size() - 1)},
      {"empty", "", data.size(), "gzip: unexpected end of stream"},
  };
  for (const Case& c : cases) {
    for (size_t piece : {size_t{1}, size_t{1000}, c.gz.size() + 1}) {
      SCOPED_TRACE(c.name + ", pieces of " + std::to_string(piece));
      auto [out, failure] = InflateInPieces(c.gz, piece, c.limit);
      if (c.failure.empty()) {
        EXPECT_EQ(failure, "");
        EXPECT_TRUE(out == data);
      } else {
        EXPECT_NE(failure.find(c.failure), std::string::npos) << failure;
        EXPECT_LE(out.size(), c.limit);
      }
    }
  }
}

TEST(GzipInflater, AFailingReceiverEndsTheStream) {
  const std::string gz = testing::Gzipped(Bytes());
  GzipInflater inflater(1 << 20, [](std::string_view) { return Error("write: no space left on device"); });
  EXPECT_EQ(inflater.Feed(gz).text(), "write: no space left on device");
  EXPECT_EQ(inflater.Feed("more").text(), "write: no space left on device");
  EXPECT_EQ(inflater.Finish().text(), "write: no space left on device");
}

}  // namespace
}  // namespace tovak::base
