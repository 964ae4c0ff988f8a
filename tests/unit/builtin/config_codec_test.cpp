// base64 and zlib as module configurations use them.
#include <string>

#include <gtest/gtest.h>
#include <zlib.h>

#include "base/base64.h"
#include "base/zlib.h"

namespace tovak::base {
namespace {

std::string Hex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

TEST(Base64, DecodesStandardPaddedTextSkippingLineBreaks) {
  struct Row {
    const char* in;
    std::string want;
  } rows[] = {
      {"", ""},
      {"YQ==", "a"},
      {"YWI=", "ab"},
      {"aGVsbG8=", "hello"},
      {"aGVs\nbG8=", "hello"},
      {"aG\r\nVsbG8=\n", "hello"},
      {"/+8AgA==", Hex("ffef0080")},
  };
  for (const Row& row : rows) {
    auto [out, err] = DecodeBase64(row.in);
    EXPECT_FALSE(err) << row.in << ": " << err.text();
    EXPECT_EQ(out, row.want) << row.in;
  }
}

TEST(Base64, RejectsMalformedText) {
  struct Row {
    const char* in;
    const char* want;
  } rows[] = {
      {"aGV*bG8=", "illegal base64 data at input byte 3"},
      {"aGVsbG8", "illegal base64 data at input byte 4"},  // unpadded
      {"aGVsbG8=aGVs", "illegal base64 data at input byte 8"},  // data after padding
      {"a===", "illegal base64 data at input byte 1"},
      {"aGVs bG8=", "illegal base64 data at input byte 4"},
      {"-_8=", "illegal base64 data at input byte 0"},  // URL alphabet
  };
  for (const Row& row : rows) {
    auto [out, err] = DecodeBase64(row.in);
    EXPECT_EQ(err.text(), row.want) << row.in;
    EXPECT_EQ(out, "") << row.in;
  }
}

TEST(Zlib, InflatesAWholeStream) {
  auto [out, err] = DecompressZlibToString(Hex("789ccb48cdc9c90700062c0215"));
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(out, "hello");
}

TEST(Zlib, RejectsBadStreams) {
  struct Row {
    const char* name;
    std::string data;
  } rows[] = {
      {"empty", ""},
      {"bad header", Hex("0000cb48cdc9c90700062c0215")},
      {"preset dictionary", Hex("78bb1a0b045dcb003101062c0215")},
      {"checksum mismatch", Hex("789ccb48cdc9c90700062c0214")},
      {"truncated", Hex("789ccb48cdc9c9070006")},
      {"corrupt data", Hex("789cffffffffffff")},
  };
  for (const Row& row : rows) {
    auto [out, err] = DecompressZlibToString(row.data);
    EXPECT_TRUE(err) << row.name;
    EXPECT_TRUE(err.text().starts_with("zlib: ")) << row.name << ": " << err.text();
    EXPECT_EQ(out, "") << row.name;
  }
}

std::string Compressed(const std::string& bytes) {
  uLongf size = compressBound(bytes.size());
  std::string out(size, '\0');
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(bytes.data()),
                      bytes.size(), Z_BEST_COMPRESSION),
            Z_OK);
  out.resize(size);
  return out;
}

TEST(Zlib, InflatesUpToTheLimitAndNoFurther) {
  auto [at_limit, at_limit_err] = DecompressZlibToString(Compressed(std::string(kMaxInflatedBytes, 'a')));
  EXPECT_FALSE(at_limit_err) << at_limit_err.text();
  EXPECT_EQ(at_limit.size(), kMaxInflatedBytes);

  // One byte past the limit.
  std::string bomb = Compressed(std::string(kMaxInflatedBytes + 1, 'a'));
  auto [out, err] = DecompressZlibToString(bomb);
  EXPECT_EQ(err.text(), "zlib: inflated data exceeds 33554432 bytes");
  EXPECT_EQ(out, "");
}

}  // namespace
}  // namespace tovak::base
