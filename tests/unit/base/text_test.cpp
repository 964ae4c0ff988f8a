#include "base/text.h"

#include <gtest/gtest.h>

namespace tovak::base {
namespace {

TEST(Text, TrimSpaceRemovesUnicodeSpaces) {
  EXPECT_EQ(TrimSpace(" \t\r\nbody \n"), "body");
  EXPECT_EQ(TrimSpace("\xC2\xA0\xE3\x80\x80x y\xE2\x80\x83"), "x y");  // NBSP, ideographic space, em space
  EXPECT_EQ(TrimSpace("\xC3\xA9"), "\xC3\xA9");                        // é is not a space
  EXPECT_EQ(TrimSpace(" \n "), "");
  EXPECT_EQ(TrimSpace("a\xFF "), "a\xFF");                             // invalid byte kept, not a space
}

TEST(Text, CutsCountBytes) {
  EXPECT_EQ(CutBytes("abc", 5), "abc");
  EXPECT_EQ(CutBytes("\xC3\xA9t\xC3\xA9", 4), "\xC3\xA9t\xC3");
  EXPECT_EQ(QuotedBody("  " + std::string(300, 'x') + " "), std::string(200, 'x'));
}

TEST(Text, QuoteLiteralEscapes) {
  EXPECT_EQ(QuoteLiteral("a\"b\\c\n\x01"), R"("a\"b\\c\n\x01")");
}

TEST(Text, BoundedBodyCutsPastItsLimitAndSaysSo) {
  EXPECT_EQ(BoundedBody("  short \n"), "short");
  const std::string at_limit(kQuotedBodyLimit, 'x');
  EXPECT_EQ(BoundedBody(" " + at_limit + " "), at_limit);
  EXPECT_EQ(BoundedBody(at_limit + "yz"), at_limit + "... [" + std::to_string(kQuotedBodyLimit + 2) + " bytes in all]");
}

TEST(Text, MaskURLCredentialsHidesUserAndPassword) {
  const std::pair<std::string, std::string> cases[] = {
      {"the DSN \"https://key:secret@host/1\" is not a URL", "the DSN \"https://***@host/1\" is not a URL"},
      {"proxy http://user@proxy:3128 and https://a:b@c:d@h/p?x=y@z", "proxy http://***@proxy:3128 and https://***@h/p?x=y@z"},
      {"GET \"https://host/path@x\": no user", "GET \"https://host/path@x\": no user"},
      {"no URL at all: a@b", "no URL at all: a@b"},
      {"https://", "https://"},
  };
  for (const auto& [text, masked] : cases) EXPECT_EQ(MaskURLCredentials(text), masked) << text;
}

}  // namespace
}  // namespace tovak::base
