/*
 * Turns time points into date text and durations into compact text. The date functions share one
 * path: floor to whole seconds, break down into calendar fields in UTC or local time, then format
 * with strftime, so fractions of a second do not show. Durations use integer arithmetic
 * throughout, which keeps the nanosecond digits exact.
 */
#include "os/clock.h"

#include <cstdio>
#include <ctime>

namespace tovak::os {
namespace {

std::tm Broken(TimePoint t, bool utc) {
  std::time_t secs = Clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  if (utc) {
    gmtime_r(&secs, &tm);
  } else {
    localtime_r(&secs, &tm);
  }
  return tm;
}

std::string Strftime(const char* format, const std::tm& tm) {
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

// Writes v with prec fractional digits, trailing zeros (and a bare point) dropped.
std::string WithFraction(uint64_t v, int prec) {
  uint64_t scale = 1;
  for (int i = 0; i < prec; ++i) scale *= 10;
  std::string out = std::to_string(v / scale);
  uint64_t frac = v % scale;
  if (frac != 0) {
    std::string digits = std::to_string(frac);
    // Restores leading zeros the number lost: 1050 with prec 3 leaves 50, padded to 050, then
    // trimmed to 05, giving 1.05.
    digits.insert(0, static_cast<size_t>(prec) - digits.size(), '0');
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out;
}

}  // namespace

std::string FormatRFC3339UTC(TimePoint t) {
  // Every log line formats the current second: each thread keeps its last one.
  thread_local bool known = false;
  thread_local std::time_t known_second = 0;
  thread_local std::string known_text;
  std::time_t second = Clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  // The flag is needed because second 0, the epoch, is a valid time that the unfilled cache would
  // otherwise match.
  if (!known || second != known_second) {
    known_text = Strftime("%Y-%m-%dT%H:%M:%SZ", Broken(t, true));
    known_second = second;
    known = true;
  }
  return known_text;
}

std::string FormatRFC3339Local(TimePoint t) {
  std::tm tm = Broken(t, false);
  long off = tm.tm_gmtoff;
  if (off == 0) return Strftime("%Y-%m-%dT%H:%M:%SZ", tm);
  char zone[32];
  long a = off < 0 ? -off : off;
  // An offset of -12600 seconds gives -03:30; the sign is written apart from the digits.
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600, (a / 60) % 60);
  return Strftime("%Y-%m-%dT%H:%M:%S", tm) + zone;
}

std::string FormatRFC1123Local(TimePoint t) {
  // strftime's %a/%b follow the C locale, which is the English the format needs.
  return Strftime("%a, %d %b %Y %H:%M:%S %Z", Broken(t, false));
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  // Negating the smallest int64_t would overflow, so one is added first and given back as
  // unsigned: -5 becomes -4, 4, then 5.
  uint64_t u = ns < 0 ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + WithFraction(u, 3) + "\xC2\xB5s";
  if (u < 1000000000) return sign + WithFraction(u, 6) + "ms";
  // Minutes are split off first: 3661.5 s leaves 1.5s and 61 minutes, which become 1m1.5s, then
  // 1h1m1.5s.
  uint64_t secs_ns = u % 60000000000ULL;
  uint64_t mins = u / 60000000000ULL;
  std::string out = WithFraction(secs_ns, 9) + "s";
  if (mins > 0) {
    uint64_t hours = mins / 60;
    out = std::to_string(mins % 60) + "m" + out;
    if (hours > 0) out = std::to_string(hours) + "h" + out;
  }
  return sign + out;
}

int64_t UnixMillis(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace tovak::os
