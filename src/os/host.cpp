#include "os/host.h"
#include "os/test_seams.h"

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>

#include "environments.h"

namespace tovak::os {
namespace {

#ifdef TOVAK_TEST_HOOKS
std::mutex& SeamMutex() {
  static auto* mu = new std::mutex;
  return *mu;
}
std::map<std::string, std::string>& Seams() {
  static auto* seams = new std::map<std::string, std::string>;
  return *seams;
}

// The in-process value first, then the environment; an empty value is none.
std::optional<std::string> TestOverride(const char* name) {
  if (auto seam = TestSeamForTesting(name)) {
    if (seam->empty()) return std::nullopt;
    return seam;
  }
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}
#else
std::optional<std::string> TestOverride(const char*) { return std::nullopt; }
#endif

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
std::optional<std::string> TestSeamForTesting(const std::string& name) {
  std::lock_guard lock(SeamMutex());
  auto it = Seams().find(name);
  if (it == Seams().end()) return std::nullopt;
  return it->second;
}

void SetTestSeamForTesting(const std::string& name, std::optional<std::string> value) {
  std::lock_guard lock(SeamMutex());
  if (value) {
    Seams()[name] = std::move(*value);
  } else {
    Seams().erase(name);
  }
}

void SetTimeScaleForTesting(double scale) { ScaleSlot().store(scale, std::memory_order_relaxed); }
#endif

}  // namespace tovak::os
