// In-process values for the TOVAK_TEST_* seams (test builds only). Tests set
// them here instead of changing the environment, which other tasks (a shell
// command still starting) may be reading at the same moment.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace tovak::os {

// A TOVAK_TEST_* setting: the in-process value first, then the environment;
// an empty value is none. Always none in a build without the seams.
std::optional<std::string> TestOverride(const char* name);

#ifdef TOVAK_TEST_HOOKS

// The seam's in-process value, if one is set.
std::optional<std::string> TestSeamForTesting(const std::string& name);

// Sets the seam's value for this process, ahead of the environment; nullopt
// removes it, so the environment counts again.
void SetTestSeamForTesting(const std::string& name, std::optional<std::string> value);

// Sets a seam for one scope, then restores its earlier in-process value.
class ScopedTestSeam {
 public:
  ScopedTestSeam(std::string name, std::optional<std::string> value)
      : name_(std::move(name)), old_(TestSeamForTesting(name_)) {
    SetTestSeamForTesting(name_, std::move(value));
  }
  ~ScopedTestSeam() { SetTestSeamForTesting(name_, old_); }
  ScopedTestSeam(const ScopedTestSeam&) = delete;
  ScopedTestSeam& operator=(const ScopedTestSeam&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

#endif  // TOVAK_TEST_HOOKS

}  // namespace tovak::os
