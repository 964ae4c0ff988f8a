#include "os/test_seams.h"

#include <cstdlib>
#include <map>
#include <mutex>

namespace tovak::os {

#ifdef TOVAK_TEST_HOOKS
namespace {

std::mutex& SeamMutex() {
  static auto* mu = new std::mutex;
  return *mu;
}

std::map<std::string, std::string>& Seams() {
  static auto* seams = new std::map<std::string, std::string>;
  return *seams;
}

}  // namespace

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

}  // namespace tovak::os
