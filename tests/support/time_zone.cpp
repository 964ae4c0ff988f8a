#include "support/time_zone.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

namespace tovak::testing {
namespace {

// A death-test child reports nothing of its own failures, so they are caught
// here and written to standard error, which the parent shows.
[[noreturn]] void RunInZoneAndExit(const std::string& zone, const std::function<void()>& checks) {
  ::setenv("TZ", zone.c_str(), 1);
  ::tzset();
  ::testing::TestPartResultArray results;
  {
    ::testing::ScopedFakeTestPartResultReporter catch_all(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
    checks();
  }
  bool failed = false;
  for (int i = 0; i < results.size(); ++i) {
    const ::testing::TestPartResult& r = results.GetTestPartResult(i);
    if (!r.failed()) continue;
    failed = true;
    std::fprintf(stderr, "%s:%d: %s\n", r.file_name() != nullptr ? r.file_name() : "?", r.line_number(), r.message());
  }
  // exit, not _Exit: the child's temporary directories go with its statics.
  std::exit(failed ? 1 : 0);
}

}  // namespace

void ExpectInTimeZone(const std::string& zone, const std::function<void()>& checks) {
  // "threadsafe": the child is a new run of the test program, not a fork of
  // this one with its other threads' locks.
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(RunInZoneAndExit(zone, checks), ::testing::ExitedWithCode(0), "") << "checks with TZ=" << zone;
  GTEST_FLAG_SET(death_test_style, style);
}

}  // namespace tovak::testing
