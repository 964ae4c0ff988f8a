/*
 * Checks when the MD5 of the installed program comes from a recorded digest and when the file is
 * hashed again. A pass over a settled program hashes it and writes a JSON record. The tests then
 * put a fake MD5 into that record, so the next answer shows whether the record or the file was
 * used. The fixture gives each test a fresh root and shrinks the time scale to keep the waits
 * short, while tests of a program written just now set the scale back to 1.
 */
#include "update/program_digest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/md5.h"
#include "os/host.h"
#include "support/fresh_root.h"
#include "support/temp_dir.h"
#include "update/program_files.h"

namespace tovak::update {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ReadAll;
using testing::WriteAll;

constexpr char kProgram[] = "the installed program\n";
// The doubled space pads this to the 22 bytes of kProgram, so a swap of the two contents cannot be
// noticed by file size.
constexpr char kSameSize[] = "the replaced  program\n";
// An MD5 no content here has: a pass that returns it used the record.
constexpr char kRecorded[] = "0123456789abcdef0123456789abcdef";

class ProgramDigestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(fs::path(ProgramPath()).parent_path());
    // A change 20 ms old is settled.
    os::SetTimeScaleForTesting(0.01);
  }
  // The time scale outlives the fixture, so it is put back for the tests that run afterwards.
  void TearDown() override { os::SetTimeScaleForTesting(saved_scale_); }

  // Writes the program and waits until its change is settled.
  static void WriteSettled(const std::string& path, const std::string& content) {
    WriteAll(path, content);
    Settle();
  }
  // Sleeps three times the 20 ms a change needs here, which leaves a margin for coarse file times.
  static void Settle() { std::this_thread::sleep_for(std::chrono::milliseconds(60)); }

  static json Digest() { return json::parse(ReadAll(ProgramDigestPath())); }
  // The record as a pass left it, with its MD5 replaced by kRecorded.
  static void RecordFake() {
    // Starts from the real record so that its other fields still describe the program; with the
    // MD5 alone the record would be refused, as a case below shows.
    json record = Digest();
    record["MD5"] = kRecorded;
    WriteAll(ProgramDigestPath(), record.dump());
  }

  testing::FreshRoot root_;
  // Initialised when the fixture is constructed, before SetUp changes the scale, so it holds the
  // earlier value.
  double saved_scale_ = os::TimeScale();
};

TEST_F(ProgramDigestTest, APassRecordsTheHashAndLaterPassesUseIt) {
  WriteSettled(ProgramPath(), kProgram);
  EXPECT_EQ(ProgramMD5(), base::MD5Hex(kProgram));
  ASSERT_TRUE(fs::exists(ProgramDigestPath()));
  EXPECT_EQ(Digest()["MD5"], base::MD5Hex(kProgram));
  EXPECT_EQ(fs::status(ProgramDigestPath()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

  // The program is untouched, so getting the fake MD5 back proves that neither the direct call nor
  // the started one hashed the file.
  RecordFake();
  EXPECT_EQ(ProgramMD5(), kRecorded);
  EXPECT_EQ(StartProgramMD5().get(), kRecorded);
}

TEST_F(ProgramDigestTest, AnyChangeToTheProgramOrABadRecordMeansHashingAgain) {
  const std::string program = ProgramPath();
  struct Case {
    std::string name;
    std::function<void()> change;
    std::string content;  // the program's afterwards
  } cases[] = {
      {"copied over in place, same size", [&] { WriteAll(program, kSameSize); }, kSameSize},
      {"touched", [&] { fs::last_write_time(program, fs::file_time_type::clock::now()); }, kProgram},
      {"written in place with its modification time set back",
       [&] {
         // The times are read before the write and set back after it, so size and modification
         // time both end up as they were. The change time cannot be set through utimensat and
         // still moves on.
         struct stat st {};
         ASSERT_EQ(::stat(program.c_str(), &st), 0);
         WriteAll(program, kSameSize);
         const timespec times[2] = {st.st_atim, st.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, program.c_str(), times, 0), 0);
       },
       kSameSize},
      {"mode changed", [&] { fs::permissions(program, fs::perms::owner_all); }, kProgram},
      {"replaced by another file",
       [&] {
         // Content and size stay the same; the rename puts a different file at the path, and that
         // alone must make the record stale.
         WriteAll(program + ".tmp", kProgram);
         fs::rename(program + ".tmp", program);
       },
       kProgram},
      {"record is not JSON", [&] { WriteAll(ProgramDigestPath(), "{\"MD5\":"); }, kProgram},
      {"record without identity", [&] { WriteAll(ProgramDigestPath(), json({{"MD5", kRecorded}}).dump()); }, kProgram},
      {"record with an MD5 that is none",
       [&] {
         json record = Digest();
         // These are the digits of kRecorded in upper case: the right length, but not the form the
         // record accepts.
         record["MD5"] = "0123456789ABCDEF0123456789ABCDEF";
         WriteAll(ProgramDigestPath(), record.dump());
       },
       kProgram},
      {"record is a link",
       [&] {
         // The link leads to a record that was accepted a moment ago, so the refusal is about the
         // link and not about what it holds.
         fs::rename(ProgramDigestPath(), ProgramDigestPath() + ".real");
         fs::create_symlink(ProgramDigestPath() + ".real", ProgramDigestPath());
       },
       kProgram},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without a record. The first pass hashes and records, and the second must
    // return the fake MD5; without that check a case could pass although the record was never in
    // use.
    fs::remove(ProgramDigestPath());
    WriteSettled(program, kProgram);
    ASSERT_EQ(ProgramMD5(), base::MD5Hex(kProgram));
    RecordFake();
    ASSERT_EQ(ProgramMD5(), kRecorded);

    c.change();
    // The changed program has to settle too, or the next pass would hash it without writing the
    // record that is read back below.
    Settle();
    EXPECT_EQ(ProgramMD5(), base::MD5Hex(c.content));
    // Recorded again for the program as it is now, a link replaced by a file.
    EXPECT_FALSE(fs::is_symlink(ProgramDigestPath()));
    EXPECT_EQ(Digest()["MD5"], base::MD5Hex(c.content));
  }
}

TEST_F(ProgramDigestTest, AProgramChangedJustNowIsHashedButNotRecorded) {
  // At full scale a file written a moment ago is not yet settled, so the pass gives the right MD5
  // but leaves no record behind.
  os::SetTimeScaleForTesting(1);
  WriteAll(ProgramPath(), kProgram);
  EXPECT_EQ(ProgramMD5(), base::MD5Hex(kProgram));
  EXPECT_FALSE(fs::exists(ProgramDigestPath()));
}

TEST_F(ProgramDigestTest, NoProgramIsTheEmptyMD5AndNothingIsRecorded) {
  EXPECT_EQ(ProgramMD5(), "");
  EXPECT_FALSE(fs::exists(ProgramDigestPath()));
  // A directory in the program's place gives the same empty MD5 as no program at all; the two
  // differ in the error text of RecordProgramMD5.
  fs::create_directory(ProgramPath());
  EXPECT_EQ(ProgramMD5(), "");
  EXPECT_FALSE(fs::exists(ProgramDigestPath()));
  EXPECT_EQ(RecordProgramMD5(kRecorded).text(), "stat " + ProgramPath() + ": not a regular file");
  fs::remove(ProgramPath());
  EXPECT_EQ(RecordProgramMD5(kRecorded).text(), "stat " + ProgramPath() + ": no such file or directory");
  // rfind with position 0 matches at the start alone, so this pins the prefix and leaves the
  // system's reason open.
  EXPECT_EQ(HashAndRecordProgramMD5().error.text().rfind("open " + ProgramPath() + ": ", 0), 0u);
}

// Whoever puts the program in place records it at once, however new it is.
TEST_F(ProgramDigestTest, TheInstallerRecordsAProgramItJustPutInPlace) {
  os::SetTimeScaleForTesting(1);
  WriteAll(ProgramPath(), kProgram);
  // The MD5 handed in is recorded as given, without a check against the file: kRecorded is not
  // this program's MD5, yet the next pass returns it.
  ASSERT_FALSE(RecordProgramMD5(kRecorded));
  EXPECT_EQ(ProgramMD5(), kRecorded);

  // The new content makes the record just written stale; hashing and recording in one call
  // replaces it without waiting for the change to settle.
  WriteAll(ProgramPath(), kSameSize);
  auto [md5, err] = HashAndRecordProgramMD5();
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(md5, base::MD5Hex(kSameSize));
  EXPECT_EQ(Digest()["MD5"], base::MD5Hex(kSameSize));
}

}  // namespace
}  // namespace tovak::update
