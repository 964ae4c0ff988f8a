// The packaged timer's spread, modelled for a fleet that starts at once (a
// mass reboot): each machine's first pass comes OnBootSec plus a uniform
// random delay of up to RandomizedDelaySec after boot, each next one
// OnUnitInactiveSec plus a new random delay after the previous pass ended.
// The expected number of pass starts per minute (a fleet of any size, as a
// share of it) is worked out exactly on a fine time grid, from the settings in
// packaging/systemd/tovak-agent-updater.timer itself.
#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tovak {
namespace {

constexpr double kStep = 0.05;  // minutes

// A systemd time span as the timer writes it ("9min", "30s", "1h", "1min 30s"), in minutes.
double Minutes(const std::string& span) {
  static const std::map<std::string, double> kUnits = {
      {"", 1.0 / 60}, {"s", 1.0 / 60}, {"sec", 1.0 / 60}, {"m", 1}, {"min", 1}, {"h", 60}, {"hr", 60}};
  double total = 0;
  std::istringstream in(span);
  for (std::string part; in >> part;) {
    size_t digits = part.find_first_not_of("0123456789.");
    auto unit = kUnits.find(digits == std::string::npos ? "" : part.substr(digits));
    EXPECT_NE(unit, kUnits.end()) << "unknown unit in " << span;
    if (unit == kUnits.end()) return NAN;
    total += std::stod(part.substr(0, digits)) * unit->second;
  }
  return total;
}

struct Timer {
  double boot = 0, inactive = 0, delay = 0;  // OnBootSec, OnUnitInactiveSec, RandomizedDelaySec
};

Timer PackagedTimer() {
  std::ifstream file(TOVAK_SOURCE_DIR "/packaging/systemd/tovak-agent-updater.timer");
  EXPECT_TRUE(file) << "the packaged timer";
  std::map<std::string, std::string> settings;
  for (std::string line; std::getline(file, line);) {
    if (line.empty() || line[0] == '#' || line[0] == '[') continue;
    size_t eq = line.find('=');
    if (eq != std::string::npos) settings[line.substr(0, eq)] = line.substr(eq + 1);
  }
  for (const char* key : {"OnBootSec", "OnUnitInactiveSec", "RandomizedDelaySec"}) {
    EXPECT_TRUE(settings.contains(key)) << key;
  }
  return {Minutes(settings["OnBootSec"]), Minutes(settings["OnUnitInactiveSec"]), Minutes(settings["RandomizedDelaySec"])};
}

// Pass starts per minute, as a share of the fleet, for each whole minute
// after the mass start; passes take `pass` minutes each.
std::vector<double> StartsPerMinute(const Timer& t, double pass, double horizon) {
  const size_t n = static_cast<size_t>(horizon / kStep);
  const size_t width = std::max<size_t>(1, static_cast<size_t>(std::lround(t.delay / kStep)));
  const size_t gap = static_cast<size_t>(std::lround((t.inactive + pass) / kStep));
  const size_t boot = static_cast<size_t>(std::lround(t.boot / kStep));
  // density[i]: the share of the fleet starting a pass in step i. A pass
  // in step j leads to the next one in steps j + gap to j + gap + width - 1.
  std::vector<double> density(n, 0.0);
  for (size_t i = boot; i < std::min(n, boot + width); ++i) density[i] = 1.0 / static_cast<double>(width);
  std::vector<double> running(n + 1, 0.0);  // prefix sums of density
  for (size_t i = 0; i < n; ++i) {
    if (i >= gap + 1) {
      size_t hi = i - gap, lo = i >= gap + width ? i - gap - width + 1 : 0;
      density[i] += (running[hi + 1] - running[lo]) / static_cast<double>(width);
    }
    running[i + 1] = running[i] + density[i];
  }
  const size_t per_minute = static_cast<size_t>(std::lround(1 / kStep));
  std::vector<double> minutes;
  for (size_t i = 0; i + per_minute <= n; i += per_minute) {
    minutes.push_back(running[i + per_minute] - running[i]);
  }
  return minutes;
}

TEST(TimerSpread, TheMeanPeriodStaysAtAboutSeventeenAndAHalfMinutes) {
  const Timer t = PackagedTimer();
  EXPECT_NEAR(t.inactive + t.delay / 2, 17.5, 0.5);
  // A machine waits at most this long between two passes, plus the pass itself.
  EXPECT_LE(t.inactive + t.delay, 30);
}

// After a mass start the load is back within 1.2 times the steady load one
// period after the first passes can start, for passes of up to two minutes
// (all of one length: the worst case; real lengths vary and smooth it more).
TEST(TimerSpread, AMassStartReturnsToTheSteadyLoadWithinOnePeriod) {
  const Timer t = PackagedTimer();
  for (double pass : {0.0, 0.5, 1.0, 2.0}) {
    SCOPED_TRACE("passes of " + std::to_string(pass) + " minutes");
    const double period = t.inactive + t.delay / 2 + pass;
    const double steady = 1 / period;
    const std::vector<double> load = StartsPerMinute(t, pass, 20 * period);
    const size_t settled = static_cast<size_t>(std::ceil(t.boot + period));
    double worst_after = 0, first_wave = 0;
    for (size_t minute = 0; minute < load.size(); ++minute) {
      if (minute < settled) first_wave = std::max(first_wave, load[minute] / steady);
      if (minute >= settled) worst_after = std::max(worst_after, load[minute] / steady);
    }
    EXPECT_LE(worst_after, 1.2) << "from minute " << settled;
    // The first wave itself stays well below the old timer's fourfold peak.
    EXPECT_LE(first_wave, 1.6);
  }
}

// The model itself: a fleet spread evenly comes out at the steady load, and
// the old packaged timer (15 minutes, up to 5 at random) is slow to settle.
TEST(TimerSpread, TheModelShowsTheOldTimersWaves) {
  const Timer old_timer{5, 15, 5};
  const std::vector<double> load = StartsPerMinute(old_timer, 0, 200);
  const double steady = 1 / 17.5;
  EXPECT_GT(*std::max_element(load.begin(), load.end()) / steady, 3.0);
  EXPECT_GT(*std::max_element(load.begin() + 100, load.end()) / steady, 1.2) << "still in waves after 100 minutes";
  double total = 0;
  for (double share : load) total += share;
  EXPECT_NEAR(total, 200 / 17.5, 0.6) << "every machine passes once a period on average";
}

}  // namespace
}  // namespace tovak
