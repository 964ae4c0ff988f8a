/*
 * Feeds raw header lines to a HeadReader one at a time and checks the finished head, and the
 * status text drawn from it.
 */
#include "net/answer_head.h"

#include <gtest/gtest.h>

namespace tovak::net {
namespace {

TEST(StatusTextTest, TheAnswersReasonElseTheStandardOne) {
  EXPECT_EQ(StatusText(404, "Not Found"), "404 Not Found");
  EXPECT_EQ(StatusText(200, "Fine By Me"), "200 Fine By Me");
  // With no reason given the standard phrase fills in; 299 has none, so the number stands alone.
  EXPECT_EQ(StatusText(503, ""), "503 Service Unavailable");
  EXPECT_EQ(StatusText(299, ""), "299");
}

TEST(HeadReaderTest, KeepsTheFinalHeadAfterInterimOnesAndIgnoresTrailers) {
  HeadReader reader;
  for (const char* line : {"HTTP/1.1 100 Continue\r\n", "\r\n", "HTTP/1.1 404  Not Here \r\n",
                           "Content-Type:  text/plain \r\n", "X-Empty:\r\n", "\r\n", "X-Trailer: late\r\n"}) {
    // The blank line after the 100 must not complete the reader, or the 404 status line would
    // arrive at a finished head.
    EXPECT_FALSE(reader.complete() && std::string_view(line).starts_with("HTTP/")) << line;
    reader.Line(line);
  }
  ASSERT_TRUE(reader.complete());
  const AnswerHead& head = reader.head();
  EXPECT_EQ(head.status, 404);
  EXPECT_EQ(head.http_version, "HTTP/1.1");
  EXPECT_EQ(head.StatusText(), "404 Not Here");
  EXPECT_EQ(head.Header("content-type"), "text/plain");
  // X-Empty counts although its value is empty; the late trailer does not.
  EXPECT_EQ(head.headers.size(), 2u);
  EXPECT_EQ(head.Header("X-Trailer"), "");
}

TEST(HeadReaderTest, AnHTTP2HeadHasNoReasonAndGetsTheStandardPhrase) {
  HeadReader reader;
  for (const char* line : {"HTTP/2 503 \r\n", "retry-after: 5\r\n", "\r\n"}) reader.Line(line);
  ASSERT_TRUE(reader.complete());
  EXPECT_EQ(reader.head().http_version, "HTTP/2");
  EXPECT_EQ(reader.head().StatusText(), "503 Service Unavailable");
  EXPECT_EQ(reader.head().Header("Retry-After"), "5");
}

}  // namespace
}  // namespace tovak::net
