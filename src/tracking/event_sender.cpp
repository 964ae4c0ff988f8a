#include "tracking/event_sender.h"

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <thread>

#include "backend/machine_certificate.h"
#include "base/text.h"
#include "environments.h"
#include "log/agent_log.h"
#include "log/message_capture.h"
#include "machine/machine_state.h"
#include "net/session.h"
#include "os/host.h"
#include "os/threads.h"

namespace tovak::tracking {
namespace {

using base::Error;
using base::json::Value;
using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kHookDeliveryLimit = 4s;
constexpr auto kQueuedSendLimit = 30s;    // one queued event; the flush bounds the total anyway
constexpr auto kDefaultRetryAfter = 60s;  // a 429 without a usable Retry-After
constexpr size_t kQueueCapacity = 30;

std::chrono::seconds RetryAfter(const std::string& text) {
  char* end = nullptr;
  long seconds = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || seconds < 0) return kDefaultRetryAfter;
  return std::chrono::seconds(seconds);
}

// One send: no redirect is followed (a 3xx is a rejection) and the whole
// exchange is bounded by the send's limit.
net::Settings SendSettings(std::chrono::nanoseconds limit) {
  net::Settings settings;
  settings.redirects = net::Redirects::kNever;
  settings.total_limit = limit;
  // A receiver answers with an event id: a larger answer fails the send.
  settings.max_answer_bytes = 64 * 1024;
  settings.user_agent = log::ClientName();
  // Sent beside the pass: a pass stuck elsewhere is not waiting on these.
  settings.pass_waits = false;
  return settings;
}

MessageClient* g_client = nullptr;

}  // namespace

EventTransport::EventTransport(Dsn dsn) : dsn_(std::move(dsn)) {}

Error EventTransport::Send(const Value& event, std::chrono::nanoseconds limit) {
  std::string url = dsn_.EnvelopeURL();
  std::string where = "sending event " + event.value("event_id", "") + " to " + url + ": ";
  {
    std::lock_guard lock(mu_);
    if (SteadyClock::now() < quiet_until_) return Error(where + "the service asked to wait (429); event dropped");
  }
  net::Request request{.method = "POST",
                       .url = url,
                       .headers = {{"Content-Type", "application/x-sentry-envelope"},
                                   {"X-Sentry-Auth", dsn_.AuthHeader(log::ClientName())}},
                       .body = log::EventEnvelope(event)};
  net::Session session(SendSettings(limit));
  net::Outcome outcome = session.Perform(request);
  if (outcome.timed_out) return Error(where + "no answer within " + os::FormatDuration(limit));
  if (!outcome.answered()) return Error(where + outcome.detail);
  int status = outcome.head.status;
  if (status >= 200 && status <= 299) return Error();
  if (status == 429) {
    std::lock_guard lock(mu_);
    quiet_until_ = SteadyClock::now() + RetryAfter(outcome.head.Header("Retry-After"));
  }
  return Error(where + "answer " + std::to_string(status) + ": " + base::QuotedBody(outcome.body));
}

// Shared by the client and its background task, so that the task may outlive the client.
struct MessageClient::Queue {
  explicit Queue(Dsn dsn) : transport(std::move(dsn)) {}

  EventTransport transport;
  std::mutex mu;
  std::condition_variable wake;  // an event arrived, or stop
  std::condition_variable idle;  // nothing pending and nothing in flight
  std::deque<Value> pending;
  bool in_flight = false;
  bool stop = false;

  // Nothing may leave the task: on a failure it stops, and a flush waits no longer.
  static void Run(std::shared_ptr<Queue> q) {
    try {
      Serve(q);
    } catch (...) {
      std::lock_guard lock(q->mu);
      q->stop = true;
      q->in_flight = false;
      q->pending.clear();
      q->idle.notify_all();
    }
  }

  static void Serve(const std::shared_ptr<Queue>& q) {
    std::unique_lock lock(q->mu);
    for (;;) {
      q->wake.wait(lock, [&] { return q->stop || !q->pending.empty(); });
      if (q->stop) return;
      Value event = std::move(q->pending.front());
      q->pending.pop_front();
      q->in_flight = true;
      lock.unlock();
      // A failed event is dropped: with debug output off the client stays quiet.
      (void)q->transport.Send(event, os::Scaled(kQueuedSendLimit));
      lock.lock();
      q->in_flight = false;
      if (q->pending.empty()) q->idle.notify_all();
    }
  }
};

MessageClient::MessageClient(Dsn dsn, EventSettings settings)
    : queue_(std::make_shared<Queue>(std::move(dsn))), settings_(std::move(settings)) {
  try {
    os::StartThread("error tracking sender", [queue = queue_] { Queue::Run(queue); }).detach();
  } catch (const std::system_error& e) {
    // Without its sender the client takes no events: a flush waits for nothing.
    queue_->stop = true;
    start_failure_ = e.what();
  }
}

MessageClient::~MessageClient() {
  std::lock_guard lock(queue_->mu);
  queue_->stop = true;
  queue_->wake.notify_all();
}

void MessageClient::CaptureMessage(const std::string& message, Value stacktrace) {
  auto [event, err] = log::MessageEvent(message, settings_, std::move(stacktrace));
  if (err) return;
  std::lock_guard lock(queue_->mu);
  if (queue_->stop || queue_->pending.size() >= kQueueCapacity) return;
  queue_->pending.push_back(std::move(event));
  queue_->wake.notify_one();
}

bool MessageClient::Flush(std::chrono::nanoseconds limit) {
  std::unique_lock lock(queue_->mu);
  return queue_->idle.wait_for(lock, limit, [&] { return queue_->pending.empty() && !queue_->in_flight; });
}

ErrorTrackingHook::ErrorTrackingHook(Dsn dsn, EventSettings settings, TagSet tags)
    : transport_(std::move(dsn)), settings_(std::move(settings)), tags_(std::move(tags)) {}

bool ErrorTrackingHook::Handles(Severity s) const { return s <= Severity::kError; }

Error ErrorTrackingHook::Fire(const Entry& entry) {
  auto [event, err] = log::LogEntryEvent(entry, tags_, settings_);
  if (err) return err;
  return transport_.Send(event, os::Scaled(kHookDeliveryLimit));
}

TagSet StartupTags() {
  TagSet tags{{"environment", os::Environment()},
              {"agent_version", AGENT_SHORT_SHA},
              {"execution_uuid", log::ExecutionUUID()},
              {"os", "linux"}};
  if (auto [corvanta_id, err] = backend::GetCorvantaIDFromCert(); !err) tags.emplace_back("corvanta_id", corvanta_id);
  if (auto [state, err] = machine::LoadState(); !err) tags.emplace_back("machine_id", state.MachineID);
  return tags;
}

Error SetupErrorTracking() {
  std::string text = os::SentryDSN();
  if (text.empty()) return Error();
  auto [dsn, err] = ParseDsn(text);
  if (err) return err;
  EventSettings settings{os::Environment(), AGENT_SHORT_SHA};
  // Never deleted: the process ends by _exit, and the flush is what waits.
  g_client = new MessageClient(dsn, settings);
  // The pass does without captured messages; errors still go by the hook.
  if (!g_client->start_failure().empty()) {
    log::AgentLogger().Write(log::Severity::kWarning,
                             "Error tracking sends no captured messages in this pass: " + g_client->start_failure());
  }
  log::SetErrorTrackingFlush([](std::chrono::nanoseconds limit) { g_client->Flush(limit); });
  log::SetMessageCapture([](const std::string& message, Value stacktrace) {
    g_client->CaptureMessage(message, std::move(stacktrace));
  });
  log::AgentLogger().AddHook(std::make_shared<ErrorTrackingHook>(dsn, settings, StartupTags()));
  return Error();
}

}  // namespace tovak::tracking
