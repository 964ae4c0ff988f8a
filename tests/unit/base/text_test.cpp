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

}  // namespace
}  // namespace tovak::base
