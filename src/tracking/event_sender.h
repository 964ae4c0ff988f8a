// Error tracking over the Sentry protocol: message events sent by a
// background task of their own, and a hook that sends every panic, fatal and
// error entry of the agent log while it is being logged. Sends go through the
// transport (net/), answered or not within their time limit.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "log/logger.h"
#include "log/sentry_event.h"
#include "tracking/dsn.h"

namespace tovak::tracking {

using log::Entry;
using log::EventSettings;
using log::Hook;
using log::Severity;
using log::TagSet;

// Posts events to the DSN's envelope endpoint, each send bounded by a time
// limit. Safe for use from several tasks. After a 429 answer nothing is sent
// until its Retry-After has passed.
class EventTransport {
 public:
  explicit EventTransport(Dsn dsn);
  base::Error Send(const base::json::Value& event, std::chrono::nanoseconds limit);

 private:
  Dsn dsn_;
  std::mutex mu_;
  std::chrono::steady_clock::time_point quiet_until_{};
};

// The message-event client. Events wait in a bounded queue for the client's
// background task; when the queue is full, new events are dropped.
class MessageClient {
 public:
  MessageClient(Dsn dsn, EventSettings settings);
  // Stops the background task after its current send, without waiting for it.
  ~MessageClient();
  MessageClient(const MessageClient&) = delete;
  MessageClient& operator=(const MessageClient&) = delete;

  // Queues an info event with the text and the sender's stack trace; returns at once.
  void CaptureMessage(const std::string& message, base::json::Value stacktrace);
  // Waits until every queued event has been sent (or has failed) or the
  // limit has passed; true in the first case.
  bool Flush(std::chrono::nanoseconds limit);
  // Why the background task could not be started ("cannot start the error
  // tracking sender thread: ..."); empty when it runs. Without it captured
  // messages are dropped.
  const std::string& start_failure() const { return start_failure_; }

 private:
  struct Queue;
  std::shared_ptr<Queue> queue_;
  EventSettings settings_;
  std::string start_failure_;
};

// Sends panic, fatal and error entries as events with a fixed tag set,
// waiting for the service's answer up to 4 seconds (scaled) per entry.
class ErrorTrackingHook : public Hook {
 public:
  ErrorTrackingHook(Dsn dsn, EventSettings settings, TagSet tags);
  bool Handles(Severity s) const override;
  base::Error Fire(const Entry& entry) override;

 private:
  EventTransport transport_;
  EventSettings settings_;
  TagSet tags_;
};

// The hook's tags as start-up finds them: "environment", "agent_version",
// "execution_uuid", "os", then "corvanta_id" when the machine certificate
// reads and "machine_id" when the machine state loads.
TagSet StartupTags();

// Start-up (not under the LOCAL environment): sets up the message client
// behind log::CaptureMessage, its flush and the hook on the agent logger.
// Fails when the DSN does not parse; the caller then ends the process. An
// empty DSN sets nothing up.
base::Error SetupErrorTracking();

}  // namespace tovak::tracking
