// The release floor as the installer applies it: a machine never takes a
// release older than the program it runs, whatever its record says.
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/signature.h"
#include "installer_fixture.h"
#include "support/key_sets.h"

namespace tovak::testing {
namespace {

class ReleaseFloor : public InstallerFixture {
 protected:
  void SetUp() override {
    InstallerFixture::SetUp();
    WriteAll(box_.Host("/opt/tovakagent/etc/update-root.pem"), root_.public_pem());
    WriteAll(box_.Host("/opt/tovakagent/etc/update-keyset.package"), fleet_.Publish(root_, {&key_}));
  }

  // A download of content signed as release n, the way the pass leaves it.
  void Offer(const std::string& content, int64_t n) {
    Download(content);
    Publish(base::MD5Hex(content));
    Sign(key_, n);
  }
  std::string Refusal(int64_t n, int64_t floor) const {
    return "Not installing " + NewPath() + ": release " + std::to_string(n) + " is not newer than the installed release " +
           std::to_string(floor) + "\n";
  }

  SigningKey root_, key_;
  KeySetPublisher fleet_;
};

TEST_F(ReleaseFloor, ANewMachineAReinstallAndADamagedRecordTakeNothingOlderThanTheirProgram) {
  // A fresh install: no record, only the package's number of its program.
  WriteAll(box_.Host("/opt/tovakagent/etc/update-package.release"), "10\n");
  const std::string agent = ReadAll(TOVAK_AGENT_BINARY);
  Offer(agent, 9);
  EXPECT_EQ(RunInstaller().out, Refusal(9, 10));
  EXPECT_EQ(ReadAll(box_.ProgramPath()), kOldProgram);

  Offer(agent, 11);
  ProcessResult r = RunInstaller();
  ASSERT_NE(r.out.find("(release 11, signature verified"), std::string::npos) << r.out;
  auto kept = base::json::Parse(ReadAll(box_.Host("/opt/tovakagent/etc/.installed_release"))).value;
  EXPECT_EQ(kept["SignedBy"], base::Ed25519KeyID(key_.public_pem()).value);
  EXPECT_NE(kept["Statement"].get<std::string>().find("\"Release\":11,"), std::string::npos);

  // The record damaged (set aside, rewritten empty): the kept statement holds the floor.
  WriteAll(RecordPath(), "{garbage");
  Offer(kOldProgram, 11);
  r = RunInstaller();
  EXPECT_EQ(r.out.rfind(Refusal(11, 11).substr(0, Refusal(11, 11).size() - 1) + " (update record unreadable", 0), 0u) << r.out;
  EXPECT_TRUE(ReadAll(box_.ProgramPath()) == agent);
  std::filesystem::remove(box_.Host("/opt/tovakagent/etc/.update_record"));
  Offer(kOldProgram, 10);
  EXPECT_EQ(RunInstaller().out, Refusal(10, 11));
  Offer(kOldProgram, 12);
  EXPECT_NE(RunInstaller().out.find("(release 12, signature verified"), std::string::npos);
}

}  // namespace
}  // namespace tovak::testing
