#include "base/md5.h"

#include <string>

#include <gtest/gtest.h>

namespace tovak::base {
namespace {

// FIPS 180-2 vectors: the release statement names a program by these digits.
TEST(SHA256Hex, KnownDigests) {
  EXPECT_EQ(SHA256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(SHA256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(SHA256Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(SHA256Hex(std::string(1000000, 'a')), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// A download hashes its bytes as they arrive: the same digest in any pieces.
TEST(SHA256Stream, PiecesGiveTheDigestOfTheWhole) {
  const std::string data = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  for (size_t piece : {size_t{1}, size_t{7}, data.size()}) {
    SHA256Stream stream;
    for (size_t at = 0; at < data.size(); at += piece) stream.Update(std::string_view(data).substr(at, piece));
    EXPECT_EQ(stream.Hex(), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1") << piece;
  }
  EXPECT_EQ(SHA256Stream().Hex(), SHA256Hex(""));
}

}  // namespace
}  // namespace tovak::base
