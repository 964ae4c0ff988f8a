// The logger's side of error tracking: message events are handed to whatever
// start-up installed (the sender lives above the transport, in tracking/).
#pragma once

#include <functional>
#include <string>

#include "base/json.h"

namespace tovak::log {

using MessageCapture = std::function<void(const std::string& message, base::json::Value stacktrace)>;

// Installed once at start-up, before any message is captured.
void SetMessageCapture(MessageCapture capture);

// Queues a message event with the caller's stack trace; dropped when error
// tracking is not set up.
void CaptureMessage(const std::string& message);

}  // namespace tovak::log
