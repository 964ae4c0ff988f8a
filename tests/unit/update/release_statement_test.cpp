// The release statement: what a signing key signs, decoded strictly, and the
// two reasons a verified statement is still no release for a machine.
#include <string>

#include <gtest/gtest.h>

#include "update/program_files.h"

namespace tovak::update {
namespace {

const std::string kSHA = std::string(64, 'a');

TEST(ReleaseStatement, DecodesAllThreeFieldsOrSaysWhatIsMissing) {
  auto [s, err] = DecodeReleaseStatement(R"({"Channel":"beta","Release":12,"SHA256":")" + kSHA + "\"}\n");
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(s.Channel, "beta");
  EXPECT_EQ(s.Release, 12);
  EXPECT_EQ(s.SHA256, kSHA);

  struct Case {
    std::string text;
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

TEST(ReleaseStatement, OnlyANewerReleaseOfTheMachinesChannelFits) {
  ReleaseStatement s{"beta", 12, kSHA};
  EXPECT_FALSE(CheckStatement(s, "beta", 0));
  EXPECT_FALSE(CheckStatement(s, "beta", 11));
  EXPECT_EQ(CheckStatement(s, "beta", 12).text(), "release 12 is not newer than the installed release 12");
  EXPECT_EQ(CheckStatement(s, "beta", 40).text(), "release 12 is not newer than the installed release 40");
  EXPECT_EQ(CheckStatement(s, "production", 0).text(), "release 12 is for channel \"beta\", not this machine's \"production\"");
  records::AgentState state;
  EXPECT_EQ(ChannelOf(state), "beta");
  state.UpdateChannel = "quality";
  EXPECT_EQ(ChannelOf(state), "quality");
}

}  // namespace
}  // namespace tovak::update
