/*
 * Exercises size-based log rotation against real files in a temporary directory made for each
 * test. A test takes its settings from the fixture, writes entries through a RotatingFile, then
 * compares the live file, the backups beside it and their modes with what it expects. Time comes
 * from a clock the test controls, so backup names are known in advance. Tests that inspect
 * compressed copies or pruned backups call WaitForBackground first.
 */
#include "log/rotating_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

namespace tovak::log {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// 2024-05-06T07:08:09.123Z
const Clock::time_point kStart = std::chrono::sys_days{std::chrono::year(2024) / 5 / 6} + 7h + 8min + 9s + 123ms;

// A file that cannot be opened reads as an empty string, just like an empty file.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteFile(const fs::path& path, const std::string& content, mode_t mode = 0644) {
  // The temporary stream is closed at the end of this statement, so the content is written before
  // chmod runs. Creation alone would leave the mode to the process's umask.
  std::ofstream(path, std::ios::binary) << content;
  chmod(path.c_str(), mode);
}

std::string Gunzip(const fs::path& path) {
  gzFile gz = gzopen(path.c_str(), "rb");
  // The marker text matches no expected content, so a missing backup shows up in the failure
  // message with its path.
  if (gz == nullptr) return "<cannot open " + path.string() + ">";
  std::string text;
  char piece[4096];
  // gzread gives 0 at the end of the data and -1 on error. Both end the loop, so damaged input
  // yields only the text decoded before it.
  int n;
  while ((n = gzread(gz, piece, sizeof piece)) > 0) text.append(piece, static_cast<size_t>(n));
  gzclose(gz);
  return text;
}

mode_t ModeOf(const fs::path& path) {
  // Zeroed first, so a failed stat gives mode 0, which differs from the modes the tests expect.
  struct stat info {};
  stat(path.c_str(), &info);
  return info.st_mode & 07777;
}

// Sets the creation mask for one test, so exact modes cannot come from it.
class UmaskGuard {
 public:
  // umask returns the mask it replaces, so one call both sets the new one and saves the old. The
  // mask belongs to the whole process, hence the restore in the destructor, which also runs when
  // an ASSERT leaves the test early.
  explicit UmaskGuard(mode_t mask) : old_(umask(mask)) {}
  ~UmaskGuard() { umask(old_); }

 private:
  mode_t old_;
};

class RotatingFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "rotating_file_test.XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so after this call the string holds the name of the
    // new directory.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    live_ = dir_ / "app.bin.log";
  }
  void TearDown() override { fs::remove_all(dir_); }

  RotationSettings Settings(int64_t max_bytes) {
    // The clock callback points into the fixture, so a RotatingFile must not outlive its test. The
    // path is copied when Settings is called; a later change of live_ does not reach settings
    // already made.
    return {.path = Live().string(), .max_bytes = max_bytes, .now = [this] { return now_.load(); }};
  }
  const fs::path& Live() const { return live_; }

  // Every file in the test directory except the live one, by name.
  std::vector<std::string> Backups() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      if (entry.path() != Live()) names.push_back(entry.path().filename().string());
    }
    // Directory order is unspecified. Names with the same prefix differ by their timestamp, so
    // sorting also puts the oldest backup first.
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path dir_;
  fs::path live_;
  // Atomic so that the clock callback may run on another thread while the test moves the time.
  std::atomic<Clock::time_point> now_{kStart};
};

TEST_F(RotatingFileTest, EntryPastMaximumGoesToNewFileAndOldOneIsCompressed) {
  // Must come before Settings, which reads live_ for the path.
  live_ = dir_ / "tovakagent-updater.bin.log";
  RotationSettings settings = Settings(1048576);
  settings.compress = true;
  std::string old;
  for (int i = 0; old.size() < 1048000; ++i) old += "line " + std::to_string(i) + " of the old log\n";
  // The loop overshoots, so the text is cut to 1,047,998 bytes; the two bytes of the first write
  // then bring it to the round 1,048,000.
  old.resize(1048000 - 2);
  WriteFile(settings.path, old);
  std::string entry(999, 'x');
  entry += '\n';

  RotatingFile file(settings);
  ASSERT_FALSE(file.Write("a\n"));  // appended: 1,048,000 bytes now
  // 1,048,000 + 1,000 = 1,049,000 bytes, 424 past the maximum of 1,048,576, so this entry starts a
  // new file.
  ASSERT_FALSE(file.Write(entry));
  file.WaitForBackground();

  EXPECT_EQ(ReadFile(settings.path), entry);
  ASSERT_EQ(Backups(), (std::vector<std::string>{"tovakagent-updater.bin-2024-05-06T07-08-09.123.log.gz"}));
  EXPECT_EQ(Gunzip(dir_ / Backups()[0]), old + "a\n");
}

TEST_F(RotatingFileTest, RotatesBySizeRule) {
  struct Case {
    const char* name;
    int existing;  // bytes already in the file, -1 for no file
    std::vector<size_t> entries;
    size_t backups;
    uintmax_t live_size;
  };
  // The limit is one byte stricter on first open. An existing 90 bytes plus 10 make exactly 100
  // and rotate, while 50 + 50 through an open file also make 100 and stay; only the 101st byte
  // rotates.
  const Case cases[] = {
      {"first open reaching the maximum rotates", 90, {10}, 1, 10},
      {"first open below the maximum appends", 89, {10}, 0, 99},
      {"later write reaching the maximum appends", -1, {50, 50}, 0, 100},
      {"later write past the maximum rotates", -1, {50, 50, 1}, 1, 1},
      {"entry of exactly the maximum fits a new file", -1, {100}, 0, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows share one directory, so backups of the previous row have to go before the next is
    // counted.
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    size_t total = c.existing < 0 ? 0 : static_cast<size_t>(c.existing);
    if (c.existing >= 0) WriteFile(Live(), std::string(total, 'o'));
    {
      // The inner block destroys the file before the sizes are read.
      RotatingFile file(Settings(100));
      for (size_t length : c.entries) {
        // Backup names have millisecond resolution; moving the clock per entry keeps two rotations
        // from asking for the same name.
        now_ = now_.load() + 1ms;
        ASSERT_FALSE(file.Write(std::string(length, 'e')));
        total += length;
      }
    }
    EXPECT_EQ(fs::file_size(Live()), c.live_size);
    ASSERT_EQ(Backups().size(), c.backups);
    // What was put in, less what the backups hold, must be what the live file holds. For 50, 50
    // and 1 that is 101 - 100 = 1.
    for (const auto& name : Backups()) total -= fs::file_size(dir_ / name);
    EXPECT_EQ(total, c.live_size) << "bytes lost or duplicated";
  }
}

TEST_F(RotatingFileTest, RefusesEntryLongerThanMaximum) {
  WriteFile(Live(), "kept\n");
  RotatingFile file(Settings(100));
  // One byte over the maximum can fit no file, not even a new one. The refusal must neither rotate
  // nor touch the 5 bytes already there.
  EXPECT_TRUE(file.Write(std::string(101, 'e')));
  file.WaitForBackground();
  EXPECT_EQ(ReadFile(Live()), "kept\n");
  EXPECT_TRUE(Backups().empty());
}

TEST_F(RotatingFileTest, KeepsOnlyNewestBackups) {
  RotationSettings settings = Settings(10);
  settings.max_backups = 3;
  settings.compress = true;
  {
    RotatingFile file(settings);
    for (int i = 0; i < 8; ++i) {
      now_ = now_.load() + 1s;
      // Each entry is 10 bytes, exactly the maximum, so it fills a file and the next write rotates
      // it away. Eight writes make seven rotations, and entry 7 stays live.
      ASSERT_FALSE(file.Write("entry " + std::to_string(i) + "  \n"));
    }
    file.WaitForBackground();
  }
  std::vector<std::string> kept;
  for (const auto& name : Backups()) {
    EXPECT_TRUE(name.ends_with(".log.gz")) << name;
    kept.push_back(Gunzip(dir_ / name));
  }
  // Of the backups holding entries 0 to 6, the three newest remain, listed oldest first.
  EXPECT_EQ(kept, (std::vector<std::string>{"entry 4  \n", "entry 5  \n", "entry 6  \n"}));
}

TEST_F(RotatingFileTest, RemovesBackupsOlderThanAgeByNameTime) {
  // Five days before the clock is 2024-05-01T07-08-09.123.
  for (const char* name : {"app.bin-2024-04-30T07-08-09.123.log.gz", "app.bin-2024-05-01T07-08-09.122.log",
                           "app.bin-2024-05-01T07-08-09.124.log", "app.bin-2024-05-02T07-08-09.123.log.gz",
                           "app.bin-not-a-time.log", "other-2024-04-30T07-08-09.123.log"}) {
    // All these files are created just now, so their modification times say nothing about age;
    // only the time in the name can tell them apart. The .122 name is one millisecond past the
    // limit and goes, the .124 name is one inside it and stays. Names with no time or another
    // prefix are not treated as backups.
    WriteFile(dir_ / name, "old\n");
  }
  RotationSettings settings = Settings(100);
  settings.max_age_days = 5;
  RotatingFile file(settings);
  ASSERT_FALSE(file.Write("new\n"));  // the first open prunes too
  file.WaitForBackground();
  EXPECT_EQ(Backups(), (std::vector<std::string>{"app.bin-2024-05-01T07-08-09.124.log",
                                                 "app.bin-2024-05-02T07-08-09.123.log.gz", "app.bin-not-a-time.log",
                                                 "other-2024-04-30T07-08-09.123.log"}));
}

TEST_F(RotatingFileTest, NewFileGetsMode0644AndReplacementKeepsOldMode) {
  // Under this mask a plain creation with 0644 would end up as 0600, so the exact modes below have
  // to be set explicitly.
  UmaskGuard mask(077);
  {
    RotatingFile file(Settings(100));
    ASSERT_FALSE(file.Write("first\n"));
  }
  EXPECT_EQ(ModeOf(Live()), 0644u);

  fs::remove(Live());
  // 95 bytes plus the 8 of the next entry make 103, enough to rotate on first open.
  WriteFile(Live(), std::string(95, 'o'), 0640);
  RotationSettings settings = Settings(100);
  settings.compress = true;
  RotatingFile file(settings);
  ASSERT_FALSE(file.Write("rotates\n"));
  file.WaitForBackground();
  EXPECT_EQ(ModeOf(Live()), 0640u);
  ASSERT_EQ(Backups().size(), 1u);
  EXPECT_EQ(ModeOf(dir_ / Backups()[0]), 0640u) << "compressed copy keeps the mode";
}

TEST_F(RotatingFileTest, RecreatesMissingDirectoryWithMode0744) {
  UmaskGuard mask(077);
  RotationSettings settings = Settings(100);
  settings.path = (dir_ / "logs" / "sub" / "app.bin.log").string();
  RotatingFile file(settings);
  ASSERT_FALSE(file.Write(std::string(60, 'a')));
  fs::remove_all(dir_ / "logs");
  // 60 + 60 = 120 is past the maximum, so a rotation is due just when both the live file and its
  // directories are gone. The write must still succeed and start over with the new entry alone.
  ASSERT_FALSE(file.Write(std::string(60, 'b')));
  EXPECT_EQ(ModeOf(dir_ / "logs"), 0744u);
  EXPECT_EQ(ModeOf(dir_ / "logs" / "sub"), 0744u);
  EXPECT_EQ(ReadFile(settings.path), std::string(60, 'b'));
  EXPECT_EQ(ModeOf(settings.path), 0644u);
}

TEST_F(RotatingFileTest, FailedRotationFailsWriteAndNextWriteRetries) {
  WriteFile(Live(), std::string(95, 'o'));
  // A non-empty directory under the backup name makes the rename fail.
  const fs::path blocker = dir_ / "app.bin-2024-05-06T07-08-09.123.log";
  // The clock stands still in this test, so both attempts want this same backup name.
  fs::create_directory(blocker);
  WriteFile(blocker / "inside", "x");

  RotatingFile file(Settings(100));
  EXPECT_TRUE(file.Write("first\n"));
  // The failed write leaves the old file under its own name with nothing appended.
  EXPECT_EQ(ReadFile(Live()), std::string(95, 'o'));

  fs::remove_all(blocker);
  ASSERT_FALSE(file.Write("second\n"));
  EXPECT_EQ(ReadFile(Live()), "second\n");
  // The path that was the blocking directory now names the backup file.
  EXPECT_EQ(ReadFile(blocker), std::string(95, 'o'));
}

TEST_F(RotatingFileTest, ConcurrentWritersNeverInterleave) {
  constexpr int kThreads = 4;
  constexpr int kLines = 300;
  RotationSettings settings = Settings(1000);
  std::atomic<int64_t> tick{0};
  settings.now = [&tick] { return kStart + std::chrono::milliseconds(tick++); };  // unique backup names
  auto line = [](int thread, int i) {
    std::string text = "thread " + std::to_string(thread) + " line " + std::to_string(i) + " ";
    return text + std::string(40 - text.size(), '.') + "\n";
  };
  {
    RotatingFile file(settings);
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      // The thread number is captured by value because the loop changes it; the references stay
      // valid since the writers are joined inside this block.
      writers.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) EXPECT_FALSE(file.Write(line(t, i)));
      });
    }
    for (auto& writer : writers) writer.join();
  }
  // Counting whole lines over all files catches every kind of damage at once: a lost line is
  // absent, a repeated one has count 2, and a mixed one appears as an unknown key.
  std::map<std::string, int> seen;
  for (const auto& entry : fs::directory_iterator(dir_)) {
    std::istringstream text(ReadFile(entry.path()));
    for (std::string got; std::getline(text, got);) ++seen[got + "\n"];
  }
  std::map<std::string, int> expected;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kLines; ++i) expected[line(t, i)] = 1;
  }
  EXPECT_EQ(seen, expected);
  EXPECT_GT(Backups().size(), 10u);
}

}  // namespace
}  // namespace tovak::log
