// The safety abort: the one failure that unwinds instead of being returned.
// Its text always begins with "Safety panic RizozU:".
#pragma once

#include <string>
#include <utility>

namespace tovak::base {

inline constexpr char kSafetyPanicPrefix[] = "Safety panic RizozU:";

class SafetyAbort {
 public:
  explicit SafetyAbort(std::string text) : text_(std::move(text)) {}
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

}  // namespace tovak::base
