// Events of the error-tracking protocol, and the envelope that carries one.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "log/logger.h"
#include "os/clock.h"

namespace tovak::log {

// What every event names besides its own content.
struct EventSettings {
  std::string environment;
  std::string release;
};

// Tags in the order they were added.
using TagSet = std::vector<std::pair<std::string, std::string>>;

// "tovak.agent/<version>": the client's name in the auth header and the event's "sdk".
std::string ClientName();

// The calling thread's stack in the protocol's form ({"frames": [...]},
// outermost call first), leaving out this function and the skip frames
// below it.
base::json::Value CurrentStackTrace(int skip);

// A message event at info level carrying the sender's stack trace. Fails only
// when no event id can be drawn.
base::Result<base::json::Value> MessageEvent(const std::string& message, const EventSettings& settings,
                                                       base::json::Value stacktrace);

// The event of a log entry: its message, severity, time, its fields as extra
// data, and the tags.
base::Result<base::json::Value> LogEntryEvent(const Entry& entry, const TagSet& tags,
                                                        const EventSettings& settings);

// An envelope holding one event: header line, item header line, the event.
std::string EventEnvelope(const base::json::Value& event);

}  // namespace tovak::log
