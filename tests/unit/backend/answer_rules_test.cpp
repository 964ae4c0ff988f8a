// The pure rules behind the client: which answers are JSON and the waits
// between attempts.
#include <gtest/gtest.h>

#include "backend/media_type.h"
#include "backend/retry_wait.h"

namespace tovak::backend {
namespace {

using namespace std::chrono_literals;

// The rejected rows mark the limits: a letter after "json" fails where a hyphen passes, a blank
// before the semicolon fails, and JSON named only in a parameter does not count.
TEST(IsJSONMediaTypeTest, JSONTypesWithOrWithoutParameters) {
  struct Case {
    const char* content_type;
    bool json;
  } cases[] = {
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"Application/JSON;charset=UTF-8", true},
      {"text/json", true},
      {"application/problem+json", true},
      {"application/vnd.api+JSON; v=2", true},
      {"application/json-seq", true},
      {"application/json-patch+json", true},
      {"text/plain; charset=utf-8", false},
      {"application/jsonx", false},
      {"application/json ; charset=utf-8", false},
      {"application/x-json", false},
      {"text/html; profile=application/json", false},
      {"+json", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsJSONMediaType(c.content_type), c.json) << c.content_type;
}


// The second argument places the wait within its range, and attempt 0 ignores it. Attempt 1 starts
// at 15 s, so 0.5 gives 15 + 7.5 = 22.5 s; attempt 3 starts at 30 s, so 0.5 gives 30 + 15 = 45 s.
// Attempt 10 still starts at 30 s.
TEST(RetryWaitTest, FifteenSecondsThenFifteenToThirtyGrowingToTheCap) {
  EXPECT_EQ(RetryWait(0, 0.0), 15s);
  EXPECT_EQ(RetryWait(0, 0.999), 15s);
  EXPECT_EQ(RetryWait(1, 0.0), 15s);
  EXPECT_EQ(RetryWait(1, 0.5), 22500ms);
  EXPECT_LT(RetryWait(1, 0.999999), 30s);
  EXPECT_EQ(RetryWait(2, 0.0), 30s);
  EXPECT_EQ(RetryWait(3, 0.5), 45s);
  EXPECT_EQ(RetryWait(10, 0.0), 30s);
}

}  // namespace
}  // namespace tovak::backend
