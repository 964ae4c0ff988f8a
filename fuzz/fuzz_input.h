// What every fuzz target shares: the input as text, and the finding that is
// not a crash of its own (a property of a decoder that does not hold).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace tovak::fuzz {

inline std::string_view AsText(const uint8_t* data, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

// Ends the run the way a sanitizer does, so the input is kept as a finding.
[[noreturn]] inline void Violated(const char* what) {
  std::fprintf(stderr, "fuzz property violated: %s\n", what);
  std::abort();
}

// The input cut in two at its first NUL byte (the second part empty without one).
inline std::pair<std::string_view, std::string_view> SplitAtNul(std::string_view text) {
  size_t nul = text.find('\0');
  if (nul == std::string_view::npos) return {text, std::string_view()};
  return {text.substr(0, nul), text.substr(nul + 1)};
}

// Runs a module's reading of its configuration. A module abort (the
// documented answer to a misshapen envelope, which the sandbox turns into
// exit code 3) is an outcome; any other exception escaping is a finding.
template <class Reading>
void ReadOrAbortModule(Reading&& reading) {
  try {
    reading();
  } catch (const std::runtime_error&) {
  }
}

}  // namespace tovak::fuzz
