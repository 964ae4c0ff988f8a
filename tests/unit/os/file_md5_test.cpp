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

}  // namespace
}  // namespace tovak::os
