// The release statement: what a signing key signs, decoded strictly, and the
// two reasons a verified statement is still no release for a machine.
#include <string>

#include <gtest/gtest.h>

#include "update/program_files.h"

namespace tovak::update {
namespace {

const std::string kSHA = std::string(64, 'a');

TEST(ReleaseStatement, DecodesAllThreeFieldsOrSaysWhatIsMissing) {
  // The text ends in a newline after the closing brace, which the decoder accepts.
  auto [s, err] = DecodeReleaseStatement(R"({"Channel":"beta","Release":12,"SHA256":")" + kSHA + "\"}\n");
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(s.Channel, "beta");
  EXPECT_EQ(s.Release, 12);
  EXPECT_EQ(s.SHA256, kSHA);

  struct Case {
    std::string text;
    // Matched as a part of the error. Rows with just the prefix leave the JSON parser's own
    // wording open, as for a Release given as the string "12".
    std::string why;
  } cases[] = {
      {"release 12", "release statement: "},
      {R"({"Release":12,"SHA256":")" + kSHA + "\"}", "release statement: names no channel"},
      {R"({"Channel":"beta","SHA256":")" + kSHA + "\"}", "release statement: names no release number"},
      {R"({"Channel":"beta","Release":0,"SHA256":")" + kSHA + "\"}", "release statement: names no release number"},
      {R"({"Channel":"beta","Release":-3,"SHA256":")" + kSHA + "\"}", "release statement: names no release number"},
      {R"({"Channel":"beta","Release":"12","SHA256":")" + kSHA + "\"}", "release statement: "},
      {R"({"Channel":"beta","Release":12})", "SHA256 is not 64 lower-case hexadecimal digits"},
      {R"({"Channel":"beta","Release":12,"SHA256":")" + std::string(64, 'A') + "\"}",
       "SHA256 is not 64 lower-case hexadecimal digits"},
      {R"({"Channel":"beta","Release":12,"SHA256":")" + kSHA.substr(1) + "\"}",
       "SHA256 is not 64 lower-case hexadecimal digits"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto [bad, bad_err] = DecodeReleaseStatement(c.text);
    EXPECT_NE(bad_err.text().find(c.why), std::string::npos) << bad_err.text();
  }
}

TEST(ReleaseStatement, CompressedCopyAndRolloutAreOptionalAndChecked) {
  // Leaves the object open: each case adds its fields with a leading comma, and the closing brace
  // is appended when the text is decoded.
  const std::string head = R"({"Channel":"beta","Release":12,"SHA256":")" + kSHA + "\"";
  const std::string gz = std::string(64, 'b');
  // Size and hash of the compressed copy come as a pair, and one without the other is refused with
  // an error about the absent one. The size limit is 256 * 1024 * 1024 = 268435456, so 268435457
  // is the first size too large. A null field counts as absent.
  struct Case {
    std::string extra;
    std::string why;  // empty: decodes
    int64_t gzip_size = 0;
    // A statement without a Rollout goes to the whole fleet, hence 100. Rows that expect an error
    // leave these two defaults unused.
    int64_t rollout = 100;
  } cases[] = {
      {"", "", 0, 100},
      {R"(,"GzipSize":4000000,"GzipSHA256":")" + gz + "\"", "", 4000000, 100},
      {R"(,"Rollout":10)", "", 0, 10},
      {R"(,"Rollout":1)", "", 0, 1},
      {R"(,"Rollout":100)", "", 0, 100},
      {R"(,"Rollout":null,"GzipSize":null)", "", 0, 100},
      {R"(,"Rollout":0)", "release statement: Rollout is not a whole number from 1 to 100"},
      {R"(,"Rollout":101)", "release statement: Rollout is not a whole number from 1 to 100"},
      {R"(,"Rollout":-5)", "release statement: Rollout is not a whole number from 1 to 100"},
      {R"(,"Rollout":12.5)", "release statement: "},
      {R"(,"Rollout":"10")", "release statement: "},
      {R"(,"GzipSize":4000000)", "GzipSHA256 is not 64 lower-case hexadecimal digits"},
      {R"(,"GzipSHA256":")" + gz + "\"", "GzipSize is not a whole number from 1 to 268435456"},
      {R"(,"GzipSize":0,"GzipSHA256":")" + gz + "\"", "GzipSize is not a whole number from 1"},
      {R"(,"GzipSize":268435457,"GzipSHA256":")" + gz + "\"", "GzipSize is not a whole number from 1"},
      {R"(,"GzipSize":10,"GzipSHA256":")" + std::string(64, 'B') + "\"", "GzipSHA256 is not 64 lower-case"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra);
    auto [s, err] = DecodeReleaseStatement(head + c.extra + "}");
    if (c.why.empty()) {
      ASSERT_FALSE(err) << err.text();
      EXPECT_EQ(s.GzipSize, c.gzip_size);
      // Without a copy the size is 0 and the hash empty, and HasCompressedCopy must agree with
      // both.
      EXPECT_EQ(s.HasCompressedCopy(), c.gzip_size > 0);
      EXPECT_EQ(s.GzipSHA256, c.gzip_size > 0 ? gz : "");
      EXPECT_EQ(s.Rollout, c.rollout);
    } else {
      EXPECT_NE(err.text().find(c.why), std::string::npos) << err.text();
    }
  }
}

// The bucket is pinned (computed apart from this code): a machine's place in a
// rollout must not move between agent versions, or a share would reshuffle.
TEST(ReleaseStatement, RolloutShareIsAStableHashOfMachineAndRelease) {
  // The release is part of the hash, so m-1 falls in bucket 97 for release 7 but in 44 for release
  // 8, and the same machines are not first each time. An empty machine name still gets a bucket.
  struct Case {
    std::string machine;
    int64_t release;
    int bucket;
  } cases[] = {{"m-1", 7, 97}, {"m-2", 7, 24}, {"web01", 12, 88}, {"", 3, 4}, {"m-1", 8, 44}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.machine + ":" + std::to_string(c.release));
    EXPECT_EQ(RolloutBucket(c.machine, c.release), c.bucket);
    ReleaseStatement s{"beta", c.release, kSHA};
    // Both sides of the machine's bucket; every larger share takes it too.
    s.Rollout = c.bucket;
    // A machine takes part when its bucket is below Rollout. With bucket 97, a share of 97 leaves
    // it out and 98 takes it in; a share of 100 covers the highest bucket, 99.
    EXPECT_FALSE(InRollout(s, c.machine));
    s.Rollout = c.bucket + 1;
    EXPECT_TRUE(InRollout(s, c.machine));
    s.Rollout = 100;
    EXPECT_TRUE(InRollout(s, c.machine));
  }
}

// CheckStatement gives an empty error when the release fits. The comparison is strict: 12 passes a
// floor of 11 but not one of 12, so the installed release is not taken again.
TEST(ReleaseStatement, OnlyANewerReleaseOfTheMachinesChannelFits) {
  ReleaseStatement s{"beta", 12, kSHA};
  EXPECT_FALSE(CheckStatement(s, "beta", 0));
  EXPECT_FALSE(CheckStatement(s, "beta", 11));
  EXPECT_EQ(CheckStatement(s, "beta", 12).text(), "release 12 is not newer than the installed release 12");
  EXPECT_EQ(CheckStatement(s, "beta", 40).text(), "release 12 is not newer than the installed release 40");
  // The floor of 0 would let the release through, so the channel is the sole reason for this
  // refusal.
  EXPECT_EQ(CheckStatement(s, "production", 0).text(), "release 12 is for channel \"beta\", not this machine's \"production\"");
  records::AgentState state;
  // A machine whose state names no channel follows beta.
  EXPECT_EQ(ChannelOf(state), "beta");
  state.UpdateChannel = "quality";
  EXPECT_EQ(ChannelOf(state), "quality");
}

}  // namespace
}  // namespace tovak::update
