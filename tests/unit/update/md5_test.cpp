#include "base/md5.h"
#include "os/file_md5.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace tovak::os {
namespace {

using testing::TempDir;
using testing::WriteAll;

TEST(HashFileMD5, KnownDigestsIncludingFilesLargerThanOnePiece) {
  TempDir dir;
  struct Case {
    std::string content;
    std::string md5;
  } cases[] = {
      // RFC 1321 test suite, and the long "a" vector spanning many read pieces.
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
      {std::string(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21"},
      // Large files are read on a second thread: a size that ends exactly on a read piece.
      {std::string(512 * 1024, 'x'), "9c590b6d329dd99db440640af072b28c"},
  };
  for (const Case& c : cases) {
    WriteAll(dir.Join("f"), c.content);
    auto [md5, err] = HashFileMD5(dir.Join("f"));
    EXPECT_FALSE(err) << err.text();
    EXPECT_EQ(md5, c.md5) << c.content.size();
  }
}

TEST(HashFileMD5, FailuresGiveTheEmptyText) {
  TempDir dir;
  auto [missing, missing_err] = HashFileMD5(dir.Join("missing"));
  EXPECT_EQ(missing, "");
  EXPECT_EQ(missing_err.text(), "open " + dir.Join("missing") + ": no such file or directory");

  auto [directory, read_err] = HashFileMD5(dir.path());
  EXPECT_EQ(directory, "");
  EXPECT_EQ(read_err.text(), "open " + dir.path() + ": is a directory, not a regular file");

  // A FIFO with no writer would block a plain read for ever.
  ASSERT_EQ(::mkfifo(dir.Join("fifo").c_str(), 0600), 0);
  auto [fifo, fifo_err] = HashFileMD5(dir.Join("fifo"));
  EXPECT_EQ(fifo, "");
  EXPECT_EQ(fifo_err.text(), "open " + dir.Join("fifo") + ": is a FIFO, not a regular file");
}

// FIPS 180-2 vectors: the release statement names a program by these digits.
TEST(SHA256Hex, KnownDigests) {
  EXPECT_EQ(SHA256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(SHA256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(SHA256Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(SHA256Hex(std::string(1000000, 'a')), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

}  // namespace
}  // namespace tovak::os
