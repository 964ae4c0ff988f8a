/*
 * Checks how a machine identifier gets into a URL: EscapePathSegment percent-encodes it byte by
 * byte, and ExpandMachineID puts that escaped form in place of {machineID}.
 */
#include "backend/url.h"

#include <gtest/gtest.h>

namespace tovak::backend {
namespace {

TEST(EscapePathSegmentTest, KeepsUnreservedAndSubDelimitersEscapesTheRest) {
  // The NUL case passes its length of 3, since a plain literal would end the string after "a".
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"m-42_a.b~Z9", "m-42_a.b~Z9"},
      {"$&+:=@", "$&+:=@"},
      {"a/b c", "a%2Fb%20c"},
      {";,?#%[]!'()*\"", "%3B%2C%3F%23%25%5B%5D%21%27%28%29%2A%22"},
      {"\xc3\xa9\x7f", "%C3%A9%7F"},
      {std::string("a\0b", 3), "a%00b"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapePathSegment(c.in), c.out) << c.in;
}

TEST(ExpandMachineIDTest, ReplacesEveryPlaceholderWithTheEscapedIdentifier) {
  EXPECT_EQ(ExpandMachineID("https://h/agent/agent/{machineID}/enabled/", "a/b c"),
            "https://h/agent/agent/a%2Fb%20c/enabled/");
  EXPECT_EQ(ExpandMachineID("https://h/{machineID}/x/{machineID}", "m1"), "https://h/m1/x/m1");
  // A URL without the placeholder comes back unchanged.
  EXPECT_EQ(ExpandMachineID("https://h/agent/agent/conf/", "m1"), "https://h/agent/agent/conf/");
}

}  // namespace
}  // namespace tovak::backend
