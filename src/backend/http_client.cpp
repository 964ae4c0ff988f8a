#include "backend/http_client.h"

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <random>
#include <thread>

#include "backend/endpoints.h"
#include "backend/media_type.h"
#include "backend/retry_wait.h"
#include "backend/url.h"
#include "net/client_identity.h"
#include "net/network_wait.h"
#include "os/clock.h"
#include "os/console.h"
#include "os/files.h"
#include "os/host.h"

namespace tovak::backend {
namespace {

using base::Error;

net::Settings ClientSettings(net::SharedIdentity identity) {
  net::Settings settings;
  settings.identity = std::move(identity);
  settings.redirects = net::Redirects::kHttpsOnly;
  settings.reuse_connections = false;
  settings.max_answer_bytes = net::kMaxAnswerBytes;
  settings.decompress = true;
  settings.user_agent = UserAgent();
  return settings;
}

uint64_t EngineSeed() {
  uint64_t seed = 0;
  // Only retry waits are spread with it: without the kernel's random source
  // the clock does.
  if (os::RandomBytes(&seed, sizeof seed)) {
    seed = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  return seed;
}

double RandomFraction() {
  thread_local std::mt19937_64 engine{EngineSeed()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
}

// Narrower than IsAccepted: a 300 is accepted there but not decoded here, and a 204 carries no
// body to decode.
bool DecodesAsJSON(const Response& r) {
  return r.status_code >= 200 && r.status_code <= 299 && r.status_code != 204 &&
         IsJSONMediaType(r.Header("Content-Type"));
}

// An answer that is not to be decoded is returned as it is, without a failure and with
// json_decoded false. Callers that need the record must therefore test that flag as well as the
// failure.
base::Result<Response> DecodeAnswer(const Request& request, Response response) {
  bool wanted = request.answer_record != nullptr || request.decode_generic;
  if (!wanted || !DecodesAsJSON(response)) return response;
  auto [value, parse_err] = base::json::Parse(response.body);
  if (parse_err) return {std::move(response), parse_err};
  if (request.answer_record != nullptr) {
    if (Error err = request.answer_record->Decode(value)) return {std::move(response), err};
  }
  // Moved only now, because the record's Decode above still reads value.
  response.json = std::move(value);
  response.json_decoded = true;
  return response;
}

Response FromAnswer(net::Outcome outcome) {
  Response r;
  r.status_code = outcome.head.status;
  r.status = outcome.head.StatusText();
  r.http_version = std::move(outcome.head.http_version);
  r.headers = std::move(outcome.head.headers);
  r.body = std::move(outcome.body);
  return r;
}

net::Request Outgoing(const Request& request) {
  net::Request out{request.method, request.url, request.headers, std::nullopt};
  if (request.machine_id) out.url = ExpandMachineID(request.url, *request.machine_id);
  if (request.body) {
    // Encoded once, before the attempts start, so each attempt sends the same bytes.
    out.body = base::json::Encode(*request.body);
    // Header names are compared without regard to case, so a caller's own "content-type" prevents
    // a second one from being added.
    bool has_content_type = std::any_of(request.headers.begin(), request.headers.end(),
                                        [](const auto& h) { return ::strcasecmp(h.first.c_str(), "Content-Type") == 0; });
    if (!has_content_type) out.headers.emplace_back("Content-Type", "application/json");
  }
  return out;
}

// The latest clock reading; module calls answer on threads of their own.
std::atomic<bool> g_clock_read{false};
std::atomic<int64_t> g_clock_offset{0};

// An HTTP date in its preferred form ("Sun, 06 Nov 1994 08:49:37 GMT") as
// Unix seconds; the obsolete forms are not read.
std::optional<int64_t> ParseHTTPDate(const std::string& text) {
  std::tm tm{};
  const char* rest = ::strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (rest == nullptr || *rest != '\0') return std::nullopt;
  return static_cast<int64_t>(::timegm(&tm));
}

void ReadClock(const Response& answer) {
  std::optional<int64_t> date = ParseHTTPDate(answer.Header("Date"));
  if (!date) return;
  g_clock_offset = os::UnixMillis(os::Clock::now()) / 1000 - *date;
  g_clock_read = true;
}

}  // namespace

std::optional<int64_t> LastClockOffset() {
  if (!g_clock_read) return std::nullopt;
  return g_clock_offset.load();
}

struct Client::Impl {
  // Members are initialized in declaration order, so mutual_tls must stay declared before session;
  // otherwise it would test an identity that has already been moved away.
  explicit Impl(net::SharedIdentity identity) : mutual_tls(identity != nullptr), session(ClientSettings(std::move(identity))) {}
  bool mutual_tls;
  net::Session session;
};

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The moves and the destructor are defined here because destroying impl_ needs the complete Impl.
// A client that was moved from holds no Impl and must not be used for requests.
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

bool Client::presents_client_certificate() const { return impl_->mutual_tls; }

base::Result<Response> Client::Do(const Request& request) {
  net::Request outgoing = Outgoing(request);
  // The pauses between attempts are waits on the network too.
  net::NetworkWait waiting;
  Error last;
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    net::Outcome outcome = impl_->session.Perform(outgoing);
    if (outcome.answered()) {
      Response answer = FromAnswer(std::move(outcome));
      ReadClock(answer);
      return DecodeAnswer(request, std::move(answer));
    }
    last = outcome.failure;
    if (outcome.kind == net::Outcome::Kind::kFailed) break;
    std::string line = "[ERR] " + last.text() + " (attempt " + std::to_string(attempt + 1) + " of " +
                       std::to_string(kMaxAttempts) + ")";
    if (attempt + 1 == kMaxAttempts) {
      os::WriteStderr(line + ", giving up\n");
      break;
    }
    auto wait = os::Scaled(RetryWait(attempt, RandomFraction()));
    os::WriteStderr(line + ", retrying in " + os::FormatDuration(wait) + "\n", os::Priority::kWarning);
    std::this_thread::sleep_for(wait);
  }
  return last;
}

std::string Response::Header(std::string_view name) const {
  return net::HeaderValue(headers, name);
}

Client ConfigureClientBase() { return Client(std::make_unique<Client::Impl>(nullptr)); }

// The client is usable even when a failure comes with it, which leaves the choice to the caller:
// SubmitStartupInfo stops, SubmitExecutionLogs carries on.
std::pair<Client, Error> ConfigureClientMTLS() {
  auto identity = net::LoadClientIdentity(AgentPemPath(), AgentKeyPath());
  if (identity.error) return {ConfigureClientBase(), identity.error};
  return {Client(std::make_unique<Client::Impl>(std::move(identity.value))), Error()};
}

}  // namespace tovak::backend
