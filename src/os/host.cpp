#include "os/host.h"
#include "os/layout.h"
#include "os/test_seams.h"

#include <array>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

#include "environments.h"
#include "os/override_file.h"

namespace tovak::os {
namespace {

struct SettingInfo {
  OverrideKey key;
  const char* test_seam;  // nullptr: none
  const char* built_in;   // "" for not set
};

constexpr std::array<SettingInfo, 7> kSettings = {{
    {{"backend_url", ValueKind::kHttpsURL}, "TOVAK_TEST_BACKEND_URL", TOVAK_BUILD_BACKEND_URL},
    {{"update_url", ValueKind::kHttpsURL}, "TOVAK_TEST_UPDATE_URL", TOVAK_BUILD_UPDATE_URL},
    {{"sentry_dsn", ValueKind::kDsn}, "TOVAK_TEST_SENTRY_DSN", TOVAK_BUILD_SENTRY_DSN},
    {{"environment", ValueKind::kName}, "TOVAK_TEST_ENVIRONMENT", AGENT_ENVIRONMENT},
    {{"textfile_dir", ValueKind::kAbsolutePath}, nullptr, TOVAK_BUILD_TEXTFILE_DIR},
    {{"trust_file", ValueKind::kAbsolutePath}, nullptr, ""},
    {{"proxy", ValueKind::kProxyURL}, nullptr, ""},
}};

std::vector<OverrideKey> OverrideKeys() {
  std::vector<OverrideKey> keys;
  for (const SettingInfo& s : kSettings) keys.push_back(s.key);
  return keys;
}

// The override file, read once per path: a test that moves TOVAK_TEST_ROOT
// gets its own root's file.
// Never freed: a module thread left behind at exit may still read a setting.
std::shared_ptr<const OverrideFile> Override() {
  static auto* mu = new std::mutex;
  static auto* cached = new std::shared_ptr<const OverrideFile>;
  static const auto* keys = new std::vector<OverrideKey>(OverrideKeys());
  std::string path = OverridePath();
  std::lock_guard lock(*mu);
  if (!*cached || (*cached)->path != path) *cached = std::make_shared<const OverrideFile>(ReadOverride(path, *keys));
  return *cached;
}

EffectiveSetting Effective(const SettingInfo& info) {
  std::shared_ptr<const OverrideFile> file = Override();
  if (auto it = file->values.find(info.key.key); it != file->values.end()) {
    return {info.key.key, it->second.value, file->path + " line " + std::to_string(it->second.line)};
  }
  if (info.test_seam != nullptr) {
    if (std::optional<std::string> seam = TestOverride(info.test_seam)) {
      return {info.key.key, *seam, std::string("test seam ") + info.test_seam};
    }
  }
  return {info.key.key, info.built_in, "built in"};
}

std::string Setting(std::string_view key) {
  for (const SettingInfo& s : kSettings) {
    if (key == s.key.key) return Effective(s).value;
  }
  return "";
}

}  // namespace

std::string HostPath(const std::string& absolute) {
  std::optional<std::string> root = TestOverride("TOVAK_TEST_ROOT");
  if (!root) return absolute;
  std::string prefix = *root;
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  return prefix + absolute;
}

std::string BackendURL() { return Setting("backend_url"); }
std::string UpdateURL() { return Setting("update_url"); }
std::string SentryDSN() { return Setting("sentry_dsn"); }
std::string Environment() { return Setting("environment"); }
std::string TextfileDir() { return HostPath(Setting("textfile_dir")); }

std::string TrustFile() {
  std::string file = Setting("trust_file");
  return file.empty() ? file : HostPath(file);
}

std::string Proxy() { return Setting("proxy"); }

std::string OverridePath() { return HostPath(layout::kOverrideFile); }

std::vector<EffectiveSetting> EffectiveSettings() {
  std::vector<EffectiveSetting> all;
  for (const SettingInfo& s : kSettings) all.push_back(Effective(s));
  return all;
}

std::string OverrideState() {
  switch (Override()->state) {
    case OverrideFile::State::kAbsent:
      return "absent";
    case OverrideFile::State::kRead:
      return "read";
    case OverrideFile::State::kIgnored:
      return "ignored";
  }
  return "";
}

std::vector<std::string> OverrideComplaints() { return Override()->complaints; }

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
