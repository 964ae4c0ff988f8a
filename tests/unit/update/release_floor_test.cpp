// The release floor: the highest of what the record, the kept statement and
// the package say, lowered only by a root-signed key set; and a channel that
// is behind the machine said once per release.
#include "update/release_floor.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "support/fresh_root.h"
#include "support/key_sets.h"
#include "support/signing_keys.h"
#include "support/temp_dir.h"
#include "update/key_set.h"

namespace tovak::update {
namespace {

// Builds the statement text with its closing newline. The 64 letters b merely satisfy the form of
// the SHA256 field; no program with that hash is needed.
std::string Statement(int64_t n, const std::string& channel = "beta") {
  return R"({"Channel":")" + channel + R"(","Release":)" + std::to_string(n) + R"(,"SHA256":")" + std::string(64, 'b') +
         "\"}\n";
}

class Floor : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(root_.Join("/opt/tovakagent/etc")); }
  void Keep(int64_t n) {
    // The statement is kept as a JSON string inside the outer object, so its quotes and newline
    // have to be encoded.
    testing::WriteAll(InstalledStatementPath(), R"({"Statement":)" + base::json::Encode(Statement(n)) + R"(,"SignedBy":"k"})");
  }
  // The package states its release as a bare decimal number on a line; other text after the number
  // makes it count as nothing.
  void Package(int64_t n) { testing::WriteAll(PackageReleasePath(), std::to_string(n) + "\n"); }
  static UpdateRecord Record(int64_t n) {
    UpdateRecord r;
    r.InstalledRelease = n;
    return r;
  }

  testing::FreshRoot root_;
};

// Each step raises one source above the others: the record gives 4, the package lifts it to 6, the
// kept statement to 8, and a record of 9 wins again.
TEST_F(Floor, IsTheHighestOfTheRecordTheKeptStatementAndThePackage) {
  EXPECT_EQ(ReleaseFloor(Record(0)), 0);
  EXPECT_EQ(ReleaseFloor(Record(4)), 4);
  Package(6);
  EXPECT_EQ(ReleaseFloor(Record(4)), 6);
  Keep(8);
  EXPECT_EQ(ReleaseFloor(Record(0)), 8);
  EXPECT_EQ(ReleaseFloor(Record(9)), 9);
  EXPECT_EQ(ReadInstalledRelease().SignedBy, "k");
  // What cannot be read counts as nothing, and the rest still holds.
  testing::WriteAll(InstalledStatementPath(), "{\"Statement\":\"garbage\"}");
  // With the statement unreadable and the record at 0, the package's 6 is what remains.
  EXPECT_EQ(ReleaseFloor(Record(0)), 6);
  testing::WriteAll(PackageReleasePath(), "6 or so\n");
  EXPECT_EQ(ReleaseFloor(Record(0)), 0);
}

TEST_F(Floor, ARootSignedKeySetWithAFloorLowersAWrongNumberOnce) {
  testing::SigningKey root, key;
  testing::KeySetPublisher fleet;
  testing::WriteAll(RootKeyPath(), root.public_pem());
  testing::WriteAll(PackageKeySetPath(), fleet.Publish(root, {&key}));
  // The largest int64_t: no release number can be higher, so a machine with this floor would take
  // no further release.
  const int64_t frozen = 9223372036854775807;
  ASSERT_FALSE(SaveUpdateRecord(Record(frozen)));
  Keep(frozen);
  Package(frozen);  // even a package built with the wrong number
  // Shows the machine stuck before the remedy: release 41 is refused against the floor.
  EXPECT_EQ(CheckStatement(DecodeReleaseStatement(Statement(41)).value, "beta", ReleaseFloor(LoadUpdateRecord().value)).text(),
            "release 41 is not newer than the installed release 9223372036854775807");

  // Accepting the key set cuts the record to 40 and removes the kept statement. The package file
  // still says the maximum, yet the floor is 40, so its number no longer raises the result while
  // the key set carries a floor.
  KeySetVerdict v = OfferKeySet(fleet.Publish(root, {&key}, {"--floor", "40"}));
  EXPECT_EQ(v.outcome, KeySetOutcome::kAccepted);
  EXPECT_NE(v.line.find("; release floor lowered to at most 40"), std::string::npos) << v.line;
  EXPECT_EQ(LoadUpdateRecord().value.InstalledRelease, 40);
  EXPECT_FALSE(std::filesystem::exists(InstalledStatementPath()));
  EXPECT_EQ(ReleaseFloor(LoadUpdateRecord().value), 40);

  // Releases go on from there; the floor carried into the next key set
  // lowers nothing again.
  ASSERT_FALSE(SaveUpdateRecord(Record(45)));
  Keep(45);
  // Published without a floor option, this set still carries 40. Were the lowering applied again,
  // the installed 45 would fall back to 40 and releases 41 to 45 would be accepted once more.
  ASSERT_EQ(OfferKeySet(fleet.Publish(root, {&key})).outcome, KeySetOutcome::kAccepted);
  EXPECT_EQ(CurrentKeySet().value.Floor, 40);
  EXPECT_EQ(ReleaseFloor(LoadUpdateRecord().value), 45);
  EXPECT_EQ(LoadUpdateRecord().value.InstalledRelease, 45);
  // The record is at 45 and the package at the maximum, so dropping the floor from the key set
  // brings the old block back.
  ASSERT_EQ(OfferKeySet(fleet.Publish(root, {&key}, {"--clear-floor"})).outcome, KeySetOutcome::kAccepted);
  EXPECT_EQ(ReleaseFloor(LoadUpdateRecord().value), frozen);  // the package's number counts again
}

TEST_F(Floor, AChannelBehindTheMachineIsAWarningOncePerReleaseOfTheChannel) {
  // The kept statement is the one source set in this test, so the 8 in the messages below comes
  // from it.
  Keep(8);
  records::AgentState state;
  state.UpdateChannel = "production";
  auto judge = [&](int64_t n) {
    return CheckRelease(DecodeReleaseStatement(Statement(n, "production")).value, ChannelOf(state), LoadUpdateRecord().value).text();
  };
  // Counts warnings about channel release 3 against floor 8; a line naming another release does
  // not match.
  auto warnings = [&] {
    int n = 0;
    for (const std::string& line : root_.AgentLogLines()) {
      if (line.find("\"level\":\"warning\"") != std::string::npos &&
          line.find("Channel production is behind this machine: its current release 3 is not newer than this "
                    "machine's release 8; waiting for a newer release of the channel") != std::string::npos) {
        n++;
      }
    }
    return n;
  };
  EXPECT_EQ(judge(3), "release 3 is not newer than the installed release 8");
  // The same verdict comes back for the same release, but the log gains no second line.
  EXPECT_EQ(judge(3), "release 3 is not newer than the installed release 8");
  EXPECT_EQ(warnings(), 1);
  ReleaseWait wait = ReadReleaseWait();
  EXPECT_EQ(wait.Channel, "production");
  EXPECT_EQ(wait.ChannelRelease, 3);
  EXPECT_EQ(wait.Floor, 8);
  // A newer channel release that is still behind moves the stored wait from 3 to 5.
  EXPECT_EQ(judge(5), "release 5 is not newer than the installed release 8");
  EXPECT_EQ(ReadReleaseWait().ChannelRelease, 5);
  // Release 9 is above the floor of 8, so there is no error and the stored wait is cleared.
  EXPECT_EQ(judge(9), "");
  EXPECT_EQ(ReadReleaseWait().Channel, "");
  EXPECT_EQ(warnings(), 1);
}

}  // namespace
}  // namespace tovak::update
