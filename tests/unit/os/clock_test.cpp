/*
 * Checks the text forms of durations and time points, with the time zone fixed wherever local time
 * is printed so that the machine's own zone has no effect.
 */
#include "os/clock.h"

#include <gtest/gtest.h>

#include "support/time_zone.h"

namespace tovak::os {
namespace {

using namespace std::chrono;

TEST(Clock, DurationNotation) {
  struct Case {
    nanoseconds d;
    const char* want;
  };
  for (const Case& c : {
           Case{0ns, "0s"}, Case{350ns, "350ns"}, Case{12us, "12\xC2\xB5s"}, Case{12340ns, "12.34\xC2\xB5s"},
           Case{1520us, "1.52ms"}, Case{1ms, "1ms"}, Case{2500ms, "2.5s"}, Case{90s, "1m30s"}, Case{60s, "1m0s"},
           Case{3600s, "1h0m0s"}, Case{3723500ms, "1h2m3.5s"}, Case{-1500ms, "-1.5s"},
       }) {
    EXPECT_EQ(FormatDuration(c.d), c.want);
  }
}

TEST(Clock, TimestampsInUtcAndLocalForms) {
  // In POSIX zone notation CET-1 lies one hour ahead of UTC, and summer time ends in October. The
  // November time 09:31:05 UTC is therefore 10:31:05 with offset +01:00.
  testing::ExpectInTimeZone("CET-1CEST,M3.5.0,M10.5.0/3", [] {
    TimePoint t = sys_days{year{2023} / 11 / 14} + 9h + 31min + 5s + 700ms;
    EXPECT_EQ(FormatRFC3339UTC(t), "2023-11-14T09:31:05Z");
    EXPECT_EQ(FormatRFC3339Local(t), "2023-11-14T10:31:05+01:00");
    EXPECT_EQ(FormatRFC1123Local(t), "Tue, 14 Nov 2023 10:31:05 CET");
    EXPECT_EQ(UnixMillis(t) % 1000, 700);
  });
}

TEST(Clock, LocalFormInUtcZoneUsesZ) {
  testing::ExpectInTimeZone("UTC", [] {
    EXPECT_EQ(FormatRFC3339Local(sys_days{year{2024} / 5 / 6} + 7h + 8min + 9s), "2024-05-06T07:08:09Z");
  });
}

}  // namespace
}  // namespace tovak::os
