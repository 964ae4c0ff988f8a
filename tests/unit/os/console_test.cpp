/*
 * Checks how console output is marked for the systemd journal. WithPriority puts a level before
 * each line, IsJournalStream compares a descriptor with JOURNAL_STREAM, and WriteLines joins the
 * two. The tests use ordinary files as streams and name them in the variable, which belongs to the
 * whole process and is put back after each use.
 */
#include "os/console.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <cstdlib>
#include <optional>

#include "support/temp_dir.h"

namespace tovak::os {
namespace {

using testing::ReadAll;
using testing::TempDir;

// Sets JOURNAL_STREAM for one test and puts the old value back.
class JournalStreamVariable {
 public:
  explicit JournalStreamVariable(const std::optional<std::string>& value) {
    // The old value is copied before the variable changes, as setenv and unsetenv may invalidate
    // the pointer from getenv.
    if (const char* old = std::getenv("JOURNAL_STREAM")) old_ = old;
    if (value) {
      ::setenv("JOURNAL_STREAM", value->c_str(), 1);
    } else {
      ::unsetenv("JOURNAL_STREAM");
    }
  }
  ~JournalStreamVariable() {
    if (old_) {
      ::setenv("JOURNAL_STREAM", old_->c_str(), 1);
    } else {
      ::unsetenv("JOURNAL_STREAM");
    }
  }

 private:
  std::optional<std::string> old_;
};

// Gives "device:inode" in decimal, the form in which systemd names the stream in JOURNAL_STREAM.
std::string StreamName(int fd) {
  struct stat st {};
  EXPECT_EQ(::fstat(fd, &st), 0);
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

TEST(WithPriority, PrefixesEveryLine) {
  struct Case {
    std::string text;
    Priority priority;
    std::string want;
  };
  // The digit is the syslog level, from 2 for critical to 7 for debug. An empty line is marked
  // too, and a last line without a line end gets none added.
  const Case cases[] = {
      {"{\"level\":\"error\"}\n", Priority::kError, "<3>{\"level\":\"error\"}\n"},
      {"one\ntwo\n", Priority::kWarning, "<4>one\n<4>two\n"},
      {"no line end", Priority::kInfo, "<6>no line end"},
      {"\nPress 'Enter' to exit...", Priority::kInfo, "<6>\n<6>Press 'Enter' to exit..."},
      {"panic: x\n", Priority::kCritical, "<2>panic: x\n"},
      {"trace\n", Priority::kDebug, "<7>trace\n"},
      {"", Priority::kError, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(WithPriority(c.text, c.priority), c.want) << c.text;
}

TEST(IsJournalStream, MatchesOnlyTheNamedDeviceAndInode) {
  TempDir dir;
  int fd = ::open(dir.Join("stream").c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  // Both files are open at once, so they have different inodes on the same device, and a match on
  // the device alone would show.
  int other = ::open(dir.Join("other").c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(other, 0);
  const std::string name = StreamName(fd);
  struct Case {
    std::optional<std::string> variable;
    bool want;
  };
  // The name with "x" or ":1" after it must fail, so the whole value has to match, not just its
  // beginning.
  const Case cases[] = {
      {name, true},
      {std::nullopt, false},
      {"", false},
      {StreamName(other), false},
      {name + "x", false},
      {name + ":1", false},
      {"journal", false},
  };
  for (const Case& c : cases) {
    JournalStreamVariable variable(c.variable);
    EXPECT_EQ(IsJournalStream(fd), c.want) << c.variable.value_or("(unset)");
  }
  ::close(other);
  ::close(fd);
}

TEST(WriteLines, MarksLinesOnlyForTheJournal) {
  TempDir dir;
  const std::string text = "{\"msg\":\"a\"}\n{\"msg\":\"b\"}\n";
  for (bool journal : {true, false}) {
    const std::string path = dir.Join(journal ? "journal" : "plain");
    int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    // The same text goes to two files. Only the first is named by the variable, so only its lines
    // may carry "<4>".
    JournalStreamVariable variable(journal ? StreamName(fd) : "0:0");
    WriteLines(fd, text, Priority::kWarning);
    ::close(fd);
    EXPECT_EQ(ReadAll(path), journal ? "<4>{\"msg\":\"a\"}\n<4>{\"msg\":\"b\"}\n" : text);
  }
}

}  // namespace
}  // namespace tovak::os
