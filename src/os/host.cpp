#include "os/host.h"
#include "os/test_seams.h"

#include <atomic>
#include <cstdlib>
#include <optional>

#include "environments.h"

namespace tovak::os {
namespace {

std::string Setting(const char* test_name, const char* built_in) {
  return TestOverride(test_name).value_or(built_in);
}

}  // namespace

std::string HostPath(const std::string& absolute) {
  std::optional<std::string> root = TestOverride("TOVAK_TEST_ROOT");
  if (!root) return absolute;
  std::string prefix = *root;
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  return prefix + absolute;
}

std::string BackendURL() { return Setting("TOVAK_TEST_BACKEND_URL", TOVAK_BUILD_BACKEND_URL); }
std::string UpdateURL() { return Setting("TOVAK_TEST_UPDATE_URL", TOVAK_BUILD_UPDATE_URL); }
std::string SentryDSN() { return Setting("TOVAK_TEST_SENTRY_DSN", TOVAK_BUILD_SENTRY_DSN); }
std::string Environment() { return Setting("TOVAK_TEST_ENVIRONMENT", AGENT_ENVIRONMENT); }

namespace {

double ScaleFromEnvironment() {
  std::optional<std::string> text = TestOverride("TOVAK_TEST_TIME_SCALE");
  if (!text) return 1.0;
  const char* v = text->c_str();
  char* end = nullptr;
  double d = std::strtod(v, &end);
  return (end != v && *end == '\0' && d >= 0) ? d : 1.0;
}

std::atomic<double>& ScaleSlot() {
  static std::atomic<double> scale{ScaleFromEnvironment()};
  return scale;
}

}  // namespace

double TimeScale() { return ScaleSlot().load(std::memory_order_relaxed); }

#ifdef TOVAK_TEST_HOOKS
void SetTimeScaleForTesting(double scale) { ScaleSlot().store(scale, std::memory_order_relaxed); }
#endif

}  // namespace tovak::os
