#include "log/message_capture.h"

#include "log/sentry_event.h"

namespace tovak::log {
namespace {

MessageCapture& Capture() {
  static MessageCapture capture;
  return capture;
}

}  // namespace

void SetMessageCapture(MessageCapture capture) { Capture() = std::move(capture); }

void CaptureMessage(const std::string& message) {
  if (!Capture()) return;
  Capture()(message, CurrentStackTrace(1));
}

}  // namespace tovak::log
