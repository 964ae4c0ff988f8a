// Failure values: operations return an Error beside their results instead of
// throwing. An empty Error means success.
#pragma once

#include <string>
#include <utility>

namespace tovak::base {

class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::string text) : failed_(true), text_(std::move(text)) {}

  // True when this value carries a failure.
  explicit operator bool() const { return failed_; }
  const std::string& text() const { return text_; }

  // The failure with a fixed prefix in front: "prefix" + text.
  Error Prefixed(const std::string& prefix) const { return Error(prefix + text_); }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  bool failed_ = false;
  std::string text_;
};

// Shorthand for a failure built from a C error number, as "<what>: <strerror>".
Error ErrnoError(const std::string& what, int errnum);

}  // namespace tovak::base
