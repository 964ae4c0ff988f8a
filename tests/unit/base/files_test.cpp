/*
 * Exercises the file helpers on a real file system, with a fresh temporary directory for each
 * scenario. The WriteFileAtomic tests check content, mode and the number of directory entries
 * together, since a replaced file must bring no wrong mode and leave no temporary file beside it.
 * The ReadFile table checks which kinds of path are refused, and with which message, before their
 * content could block or flood the reader.
 */
#include "base/files.h"

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace tovak::base {
namespace {

using testing::FileMode;
using testing::ReadAll;
using testing::TempDir;
using testing::WriteAll;

// The iterator skips "." and ".." but reports other dot files, so a leftover such as ".state.tmp"
// is counted.
size_t EntriesIn(const std::string& dir) {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

TEST(WriteFileAtomic, NewFileGetsModeLessUmask) {
  TempDir dir;
  // The umask belongs to the whole process. It is fixed here so that the result does not depend on
  // the caller (0777 less 022 is 0755), and put back before the assertion, which may leave the
  // test early.
  mode_t old = ::umask(022);
  Error err = WriteFileAtomic(dir.Join("f"), "one");
  ::umask(old);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(ReadAll(dir.Join("f")), "one");
  EXPECT_EQ(FileMode(dir.Join("f")), 0755u);
  EXPECT_EQ(EntriesIn(dir.path()), 1u) << "no temporary file left behind";
}

TEST(WriteFileAtomic, ExistingFileKeepsItsMode) {
  TempDir dir;
  WriteAll(dir.Join("f"), "old content");
  // 0600 is unlike the 0755 a new file gets, so the check below can tell a kept mode from a fresh
  // one.
  ASSERT_EQ(::chmod(dir.Join("f").c_str(), 0600), 0);
  ASSERT_FALSE(WriteFileAtomic(dir.Join("f"), "new"));
  EXPECT_EQ(ReadAll(dir.Join("f")), "new");
  EXPECT_EQ(FileMode(dir.Join("f")), 0600u);
}

TEST(WriteFileAtomic, MissingDirectoryIsAFailure) {
  TempDir dir;
  Error err = WriteFileAtomic(dir.Join("nope/f"), "x");
  ASSERT_TRUE(err);
  // The message names the target path the caller passed, not that of a temporary file.
  EXPECT_EQ(err.text(), "open " + dir.Join("nope/f") + ": no such file or directory");
}

// A write that runs out of space midway (here: the file-size limit) leaves the
// old content untouched and no temporary file behind.
TEST(WriteFileAtomic, FailedWriteKeepsOldFile) {
  TempDir dir;
  std::string path = dir.Join("state");
  WriteAll(path, "precious");
  // The size limit and the ignored signal are set in a child so that they cannot affect later
  // tests. With SIGXFSZ ignored, a write past the limit returns an error instead of killing the
  // process. The child leaves through _exit, so it neither runs the remaining tests nor destroys
  // its copy of dir, which would act on the parent's directory.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // 4096 bytes fit and 100000 do not, so the failure comes after part of the data could be
    // written.
    rlimit limit{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    Error err = WriteFileAtomic(path, std::string(100000, 'x'));
    ::_exit(err ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the write must report the failure";
  EXPECT_EQ(ReadAll(path), "precious");
  EXPECT_EQ(EntriesIn(dir.path()), 1u);
}

// What a writer killed midway left (kill -9) is replaced by the next write of
// the same file: nothing piles up, and a new file's mode is not the leftover's.
TEST(WriteFileAtomic, LeftoverOfAKilledWriterIsReplaced) {
  struct Case {
    bool target_exists;
    mode_t want_mode;
  };
  // The leftover's mode is 0600, different from both wanted modes, so an inherited mode would
  // show.
  for (const Case& c : {Case{false, 0755}, Case{true, 0640}}) {
    TempDir dir;
    std::string path = dir.Join("state");
    if (c.target_exists) {
      WriteAll(path, "old");
      ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    }
    WriteAll(dir.Join(".state.tmp"), "half a write from a killed pass");
    ASSERT_EQ(::chmod(dir.Join(".state.tmp").c_str(), 0600), 0);
    // The first write meets the leftover, the second an existing target and no leftover; both must
    // succeed and keep the mode.
    for (const char* content : {"first", "second"}) {
      mode_t old = ::umask(022);
      Error err = WriteFileAtomic(path, content);
      ::umask(old);
      ASSERT_FALSE(err) << err.text();
      EXPECT_EQ(ReadAll(path), content);
    }
    EXPECT_EQ(FileMode(path), c.want_mode);
    EXPECT_EQ(EntriesIn(dir.path()), 1u) << "only the target is left";
  }
}

TEST(Files, MakeDirs) {
  TempDir dir;
  ASSERT_FALSE(MakeDirs(dir.Join("a/b/c")));
  EXPECT_TRUE(PathExists(dir.Join("a/b/c")));
  WriteAll(dir.Join("file"), "x");
  // A regular file stands where a parent directory is needed.
  EXPECT_TRUE(MakeDirs(dir.Join("file/sub")));
}

// Every kind of path a local file can turn out to be: reading never blocks
// and never reads more than the cap.
TEST(Files, ReadFileAcceptsOnlyRegularFilesWithinTheCap) {
  TempDir dir;
  // Five bytes is exactly the cap used below and still accepted; the six bytes of "large" are one
  // too many.
  WriteAll(dir.Join("small"), "12345");
  WriteAll(dir.Join("large"), "123456");
  WriteAll(dir.Join("sparse"), "");
  // Sets the size to 2 GiB without writing data, so the file is huge to a reader but takes almost
  // no disk space.
  ASSERT_EQ(::truncate(dir.Join("sparse").c_str(), 2LL << 30), 0);
  // A plain blocking open of a FIFO for reading waits for a writer, and none ever comes here, so a
  // careless reader would hang the test.
  ASSERT_EQ(::mkfifo(dir.Join("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink(dir.Join("small").c_str(), dir.Join("link").c_str()), 0);
  ASSERT_EQ(::symlink("/dev/zero", dir.Join("zero").c_str()), 0);
  ::mkdir(dir.Join("dir").c_str(), 0700);
  struct Case {
    std::string name;
    Links links;
    std::string content;
    std::string error;  // after "<verb> <path>: "
  };
  const Case cases[] = {
      {"small", Links::kRefuse, "12345", ""},
      {"link", Links::kFollow, "12345", ""},
      {"link", Links::kRefuse, "", "is a symbolic link, not a regular file"},
      {"missing", Links::kFollow, "", "no such file or directory"},
      {"fifo", Links::kFollow, "", "is a FIFO, not a regular file"},
      {"zero", Links::kFollow, "", "is a character device, not a regular file"},
      {"dir", Links::kFollow, "", "is a directory, not a regular file"},
      {"large", Links::kFollow, "", "larger than 5 bytes"},
      {"sparse", Links::kFollow, "", "larger than 5 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [content, err] = ReadFile(dir.Join(c.name), 5, c.links);
    EXPECT_EQ(content, c.content);
    // Going over the cap is reported as a "read" failure, whereas the wrong kind of file and a
    // missing one are "open" failures.
    std::string verb = c.error.rfind("larger", 0) == 0 ? "read " : "open ";
    EXPECT_EQ(err.text(), c.error.empty() ? "" : verb + dir.Join(c.name) + ": " + c.error);
  }
}

}  // namespace
}  // namespace tovak::base
