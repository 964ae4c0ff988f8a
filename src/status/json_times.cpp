/*
 * Converts status times between whole Unix seconds and text, in both directions, and reads the
 * current second.
 */
#include "status/json_times.h"

#include <chrono>
#include <ctime>

#include "base/error.h"
#include "os/clock.h"

namespace tovak::status {

std::string TimeText(int64_t unix_seconds) {
  if (unix_seconds == 0) return "";
  return os::FormatRFC3339UTC(os::TimePoint(std::chrono::seconds(unix_seconds)));
}

base::json::RecordReader::Setter TimeField(const std::string& key, int64_t* out) {
  return [key, out](const base::json::Value& v) {
    using base::Error;
    if (!v.is_string()) return Error("json: cannot unmarshal " + base::json::KindOf(v) + " into time " + key);
    const std::string& text = v.get_ref<const std::string&>();
    if (text.empty()) {
      *out = 0;
      return Error();
    }
    std::tm tm{};
    const char* rest = ::strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm);
    // strptime stops where the pattern ends, so the check on *rest turns away trailing text:
    // "1970-01-01T00:01:40Z" gives 100, while the same with "x" after the Z is an error and leaves
    // *out unchanged.
    if (rest == nullptr || *rest != '\0') return Error("parsing time \"" + text + "\" of " + key);
    *out = static_cast<int64_t>(::timegm(&tm));
    return Error();
  };
}

int64_t NowSeconds() { return os::UnixMillis(os::Clock::now()) / 1000; }

}  // namespace tovak::status
