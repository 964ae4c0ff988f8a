/*
 * Delivers events to the error tracking service by two routes, each with its own EventTransport.
 * Log entries of severity error or worse are sent by ErrorTrackingHook on the thread that logs,
 * which waits for the answer; captured messages are queued and sent one at a time by a detached
 * thread. SetupErrorTracking joins both to the agent log and therefore has to run after
 * SetupAgentLog. As the transports are separate, a 429 on one route does not silence the other.
 */
#include "log/error_tracking.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <string_view>
#include <thread>

#include <curl/curl.h>

#include "backend/curl_exchange.h"
#include "backend/machine_certificate.h"
#include "base/host.h"
#include "base/text.h"
#include "core/machine_state.h"
#include "environments.h"
#include "log/agent_log.h"

namespace tovak::log {
namespace {

using base::Error;
using base::json::Value;
using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The longest a logging call waits for its event to be delivered, before base::Scaled is applied.
constexpr auto kHookDeliveryLimit = 4s;
constexpr auto kQueuedSendLimit = 30s;    // one queued event; the flush bounds the total anyway
constexpr auto kDefaultRetryAfter = 60s;  // a 429 without a usable Retry-After
// With 30 events waiting, a new one is dropped. The event being sent has already left the queue
// and does not count.
constexpr size_t kQueueCapacity = 30;
constexpr size_t kMaxAnswerBytes = 64 * 1024;

struct Answer {
  std::string body;
  std::string retry_after;
};

// Keeps the first 64 KiB and discards the rest. It still reports all n bytes as consumed, because
// libcurl fails a transfer whose callback returns less. With 65000 bytes held and 1000 arriving,
// 536 are stored and 1000 returned.
size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* answer = static_cast<Answer*>(user);
  size_t n = size * count;
  size_t room = kMaxAnswerBytes - std::min(kMaxAnswerBytes, answer->body.size());
  answer->body.append(data, std::min(n, room));
  return n;
}

// libcurl passes one header line per call, without a terminating zero, so the length is tested
// before the prefix is compared. Header names are matched without regard to case, and a later
// Retry-After replaces an earlier one.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  std::string_view line(data, size * count);
  constexpr std::string_view kName = "retry-after:";
  if (line.size() > kName.size() && curl_strnequal(line.data(), kName.data(), kName.size()) != 0) {
    static_cast<Answer*>(user)->retry_after = base::TrimSpace(line.substr(kName.size()));
  }
  return size * count;
}

// "120" gives 120 seconds. Empty text, a negative number or trailing characters, as in the
// header's date form, give the default of 60.
std::chrono::seconds RetryAfter(const std::string& text) {
  char* end = nullptr;
  long seconds = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || seconds < 0) return kDefaultRetryAfter;
  return std::chrono::seconds(seconds);
}

struct EasyFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Null until set-up finds a usable DSN; CaptureMessage does nothing while it is null.
MessageClient* g_client = nullptr;

}  // namespace

EventTransport::EventTransport(Dsn dsn) : dsn_(std::move(dsn)) {}

// Only a 2xx answer counts as success. mu_ guards quiet_until_ alone and is not held during the
// transfer, so a slow request does not block another caller's check.
Error EventTransport::Send(const Value& event, std::chrono::nanoseconds limit) {
  std::string where = "sending event " + event.value("event_id", "") + " to " + dsn_.EnvelopeURL() + ": ";
  {
    std::lock_guard lock(mu_);
    if (SteadyClock::now() < quiet_until_) return Error(where + "the service asked to wait (429); event dropped");
  }
  backend::EnsureCurlInitialized();
  std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
  curl_slist* list = curl_slist_append(nullptr, "Content-Type: application/x-sentry-envelope");
  list = curl_slist_append(list, ("X-Sentry-Auth: " + dsn_.AuthHeader(ClientName())).c_str());
  // A header name without a value removes the header. Otherwise libcurl may announce a larger body
  // with "Expect: 100-continue" and wait for the service to agree before sending it.
  list = curl_slist_append(list, "Expect:");
  std::unique_ptr<curl_slist, SlistFree> headers(list);
  if (!easy || !headers) return Error(where + "cannot set up the HTTP client");

  std::string body = EventEnvelope(event);
  // libcurl does not copy the POST body, so body must stay alive and unchanged until the transfer
  // is over.
  std::string url = dsn_.EnvelopeURL();
  std::string user_agent = ClientName();
  Answer answer;
  char error_text[CURL_ERROR_SIZE] = {};
  // libcurl takes a timeout of 0 as no timeout at all. A limit of 400 microseconds rounds down to
  // 0 and is raised to 1 ms here.
  auto limit_ms = std::max<long>(1, std::chrono::duration_cast<std::chrono::milliseconds>(limit).count());
  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals for its timeouts, which would be unsafe in a process with
  // several threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  backend::ApplyTrustStore(e);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, limit_ms);
  curl_easy_setopt(e, CURLOPT_USERAGENT, user_agent.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  // The explicit size lets the body contain zero bytes; without it libcurl would measure the body
  // with strlen.
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &answer);

  CURLcode code = curl_easy_perform(e);
  if (code == CURLE_OPERATION_TIMEDOUT) return Error(where + "no answer within " + base::FormatDuration(limit));
  if (code != CURLE_OK) return Error(where + (error_text[0] != '\0' ? error_text : curl_easy_strerror(code)));
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 200 && status <= 299) return Error();
  if (status == 429) {
    std::lock_guard lock(mu_);
    // After "Retry-After: 120", Send refuses events for 120 seconds without touching the network.
    // The steady clock keeps this period unaffected by changes to the system time.
    quiet_until_ = SteadyClock::now() + RetryAfter(answer.retry_after);
  }
  return Error(where + "answer " + std::to_string(status) + ": " + base::QuotedBody(answer.body));
}

// Shared by the client and its background task, so that the task may outlive the client.
struct MessageClient::Queue {
  explicit Queue(Dsn dsn) : transport(std::move(dsn)) {}

  EventTransport transport;
  std::mutex mu;
  std::condition_variable wake;  // an event arrived, or stop
  std::condition_variable idle;  // nothing pending and nothing in flight
  std::deque<Value> pending;
  // An event being sent is no longer in pending, so Flush needs this flag to wait for it as well.
  bool in_flight = false;
  bool stop = false;

  // Nothing may leave the task: on a failure it stops, and a flush waits no longer.
  static void Run(std::shared_ptr<Queue> q) {
    // Unwinding out of Serve releases its lock before the handler runs, so the handler can take
    // the same mutex again.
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
      // Stop takes precedence over waiting events: whatever is still queued is not sent.
      if (q->stop) return;
      Value event = std::move(q->pending.front());
      q->pending.pop_front();
      q->in_flight = true;
      // Sending can take up to the queued-send limit; with the lock released, new messages can be
      // queued and a flush can time out meanwhile.
      lock.unlock();
      // A failed event is dropped: with debug output off the client stays quiet.
      (void)q->transport.Send(event, base::Scaled(kQueuedSendLimit));
      lock.lock();
      q->in_flight = false;
      if (q->pending.empty()) q->idle.notify_all();
    }
  }
};

MessageClient::MessageClient(Dsn dsn, EventSettings settings)
    : queue_(std::make_shared<Queue>(std::move(dsn))), settings_(std::move(settings)) {
  // The thread receives its own copy of the shared_ptr, which keeps the queue alive after the
  // client is gone.
  std::thread(&Queue::Run, queue_).detach();
}

// Neither waits for the thread nor sends what is queued. A caller that needs delivery calls Flush
// first.
MessageClient::~MessageClient() {
  std::lock_guard lock(queue_->mu);
  queue_->stop = true;
  queue_->wake.notify_all();
}

void MessageClient::CaptureMessage(const std::string& message, Value stacktrace) {
  // The event is built before the lock is taken, so that work does not hold up the sending thread.
  auto [event, err] = MessageEvent(message, settings_, std::move(stacktrace));
  if (err) return;
  std::lock_guard lock(queue_->mu);
  if (queue_->pending.size() >= kQueueCapacity) return;
  queue_->pending.push_back(std::move(event));
  queue_->wake.notify_one();
}

// Returns true at once when nothing is queued or being sent, and false when the limit passes
// first.
bool MessageClient::Flush(std::chrono::nanoseconds limit) {
  std::unique_lock lock(queue_->mu);
  return queue_->idle.wait_for(lock, limit, [&] { return queue_->pending.empty() && !queue_->in_flight; });
}

ErrorTrackingHook::ErrorTrackingHook(Dsn dsn, EventSettings settings, TagSet tags)
    : transport_(std::move(dsn)), settings_(std::move(settings)), tags_(std::move(tags)) {}

// Lower values are more severe: panic 0, fatal 1 and error 2 are sent, warning 3 and above are
// not.
bool ErrorTrackingHook::Handles(Severity s) const { return s <= Severity::kError; }

// An error returned here reaches standard error through the logger, and the entry itself is still
// written.
Error ErrorTrackingHook::Fire(const Entry& entry) {
  auto [event, err] = LogEntryEvent(entry, tags_, settings_);
  if (err) return err;
  return transport_.Send(event, base::Scaled(kHookDeliveryLimit));
}

// Reads the execution UUID, so SetupAgentLog has to come first. The two identifiers are optional:
// when one cannot be loaded its tag is left out and set-up goes on.
TagSet StartupTags() {
  TagSet tags{{"environment", base::Environment()},
              {"agent_version", AGENT_SHORT_SHA},
              {"execution_uuid", ExecutionUUID()},
              {"os", "linux"}};
  if (auto [corvanta_id, err] = backend::GetCorvantaIDFromCert(); !err) tags.emplace_back("corvanta_id", corvanta_id);
  // LoadState returns the error first, the reverse of the call above; swapping the names would
  // bind the wrong values.
  if (auto [err, state] = core::LoadState(); !err) tags.emplace_back("machine_id", state.MachineID);
  return tags;
}

Error SetupErrorTracking() {
  std::string text = base::SentryDSN();
  // Without a DSN error tracking stays off, which is not a failure.
  if (text.empty()) return Error();
  auto [dsn, err] = ParseDsn(text);
  if (err) return err;
  EventSettings settings{base::Environment(), AGENT_SHORT_SHA};
  // Never deleted: the process ends by _exit, and the flush is what waits.
  g_client = new MessageClient(dsn, settings);
  SetErrorTrackingFlush([](std::chrono::nanoseconds limit) { g_client->Flush(limit); });
  // The tags are computed once here, so a machine id stored later does not appear in this
  // process's log events.
  AgentLogger().AddHook(std::make_shared<ErrorTrackingHook>(dsn, settings, StartupTags()));
  return Error();
}

void CaptureMessage(const std::string& message) {
  if (g_client == nullptr) return;
  g_client->CaptureMessage(message, CurrentStackTrace(1));
}

}  // namespace tovak::log
