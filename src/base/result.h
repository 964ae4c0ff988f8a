// A value and the failure that may come with it, returned together by
// operations that produce something: `auto [value, error] = Load();` or
// `result.value` / `result.error`. On failure the value is whatever the
// operation documents (usually empty).
#pragma once

#include <utility>

#include "base/error.h"

namespace tovak::base {

template <typename T>
struct [[nodiscard]] Result {
  T value{};
  Error error;

  Result() = default;
  Result(T v) : value(std::move(v)) {}  // NOLINT: implicit on purpose, `return value;`
  Result(Error e) : error(std::move(e)) {}  // NOLINT: implicit on purpose, `return error;`
  Result(T v, Error e) : value(std::move(v)), error(std::move(e)) {}

  bool ok() const { return !error; }
};

}  // namespace tovak::base
