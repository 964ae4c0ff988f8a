#include "net/session.h"
#include <strings.h>
#include <algorithm>
#include <cctype>
#include <iterator>
#include <mutex>

#include <curl/curl.h>
#include <openssl/ssl.h>

#include "base/text.h"
#include "environments.h"
#include "net/client_identity.h"
#include "net/network_wait.h"
#include "net/trust_store.h"
#include "net/url.h"
#include "os/clock.h"
#include "os/host.h"
#include "os/own_defaults.h"

namespace tovak::net {
namespace {

using base::Error;
using SteadyClock = std::chrono::steady_clock;

struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// How early libcurl's whole-request timer may fire, measured on our clock.
constexpr std::chrono::milliseconds kTimerSlack{10};

long Milliseconds(std::chrono::nanoseconds d) {
  return std::max<long>(1, static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
}

std::string LimitText(std::uint64_t limit) {
  std::string text = std::to_string(limit) + " bytes";
  if (limit % (1024 * 1024) == 0) text += " (" + std::to_string(limit / (1024 * 1024)) + " MiB)";
  return text;
}

bool HasControlCharacter(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7F;
  });
}

// What the callbacks of one request (one hop of its redirects) collect.
struct Transfer {
  BodySink* sink = nullptr;
  std::optional<std::uint64_t> max_body;
  bool follow_redirects = false;

  HeadReader reader;
  bool following = false;  // the final head is a redirect that will be followed: its body is dropped
  std::uint64_t dropped_bytes = 0;  // of that body
  bool redirect_body_cut = false;   // past kMaxRedirectBody: not read further
  std::string body;
  std::uint64_t body_bytes = 0;
  bool too_large = false;
  Error sink_failure;

  std::chrono::nanoseconds stall_limit{};
  SteadyClock::time_point last_activity = SteadyClock::now();
  curl_off_t uploaded = 0;
  bool stalled = false;

  // The minimum speed, checked over consecutive windows of stall_limit.
  std::uint64_t min_window_bytes = 0;
  SteadyClock::time_point window_start = SteadyClock::now();
  curl_off_t window_start_bytes = 0;
  bool too_slow = false;
};

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  t->last_activity = SteadyClock::now();
  if (t->reader.complete()) return n;  // trailers
  t->reader.Line(std::string_view(data, n));
  if (!t->reader.complete()) return n;
  const AnswerHead& head = t->reader.head();
  t->following = t->follow_redirects && IsRedirectStatus(head.status) && !head.Header("Location").empty();
  if (t->following || t->sink == nullptr) return n;
  t->sink_failure = t->sink->Begin(head);
  return t->sink_failure ? 0 : n;  // 0 aborts the transfer
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  t->last_activity = SteadyClock::now();
  if (t->following) {
    t->dropped_bytes += n;
    if (t->dropped_bytes <= kMaxRedirectBody) return n;
    t->redirect_body_cut = true;
    return 0;  // ends this hop; the redirect is followed all the same
  }
  t->body_bytes += n;
  if (t->max_body && t->body_bytes > *t->max_body) {
    t->too_large = true;
    return 0;
  }
  if (t->sink == nullptr) {
    t->body.append(data, n);
    return n;
  }
  t->sink_failure = t->sink->Write(std::string_view(data, n));
  return t->sink_failure ? 0 : n;
}

// A new connection is up: the stall clock starts from here.
int OnConnected(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  t->last_activity = t->window_start = SteadyClock::now();
  return CURL_PREREQFUNC_OK;
}

int OnProgress(void* user, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
  auto* t = static_cast<Transfer*>(user);
  auto now = SteadyClock::now();
  if (t->min_window_bytes > 0 && now - t->window_start >= t->stall_limit) {
    curl_off_t moved = downloaded + uploaded;
    if (static_cast<std::uint64_t>(moved - t->window_start_bytes) < t->min_window_bytes) {
      t->too_slow = true;
      return 1;  // aborts the transfer
    }
    t->window_start = now;
    t->window_start_bytes = moved;
  }
  if (uploaded != t->uploaded) {
    t->uploaded = uploaded;
    t->last_activity = now;
  }
  if (now - t->last_activity > t->stall_limit) {
    t->stalled = true;
    return 1;  // aborts the transfer
  }
  return 0;
}

// A Location (absolute or relative) resolved against the URL it came from;
// "" when it cannot be.
std::string ResolveReference(const std::string& base_url, const std::string& location) {
  CURLU* u = curl_url();
  std::string resolved;
  char* text = nullptr;
  if (u != nullptr && curl_url_set(u, CURLUPART_URL, base_url.c_str(), 0) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_URL, location.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_URL, &text, 0) == CURLUE_OK) {
    resolved = text;
  }
  curl_free(text);
  curl_url_cleanup(u);
  return resolved;
}

// "scheme://host:port" of a URL, the port filled in from the scheme.
std::string Origin(const std::string& url) {
  auto parsed = ParseURL(url);
  if (parsed.error) return url;
  const URLParts& u = parsed.value;
  std::string port = u.port;
  if (port.empty()) port = u.scheme == "https" ? "443" : u.scheme == "http" ? "80" : "";
  std::string host = u.host;
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return u.scheme + "://" + host + ":" + port;
}

// One hop of a request: the method and body change along some redirects.
struct Hop {
  std::string method;
  std::string url;
  const std::string* body = nullptr;
};

void SetMethodAndBody(CURL* e, const Hop& hop) {
  curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, nullptr);
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(e, CURLOPT_NOBODY, 0L);
  if (hop.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    return;
  }
  if (hop.body != nullptr) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body->size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, hop.body->data());
  } else if (hop.method == "POST") {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
  }
  if (hop.method != "GET" && hop.method != "POST") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  } else if (hop.method == "GET" && hop.body != nullptr) {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "GET");
  }
}

// The next hop after a followed redirect: 303 turns every method but HEAD
// into a GET without body, 301 and 302 turn a POST into one; 307 and 308 keep both.
void AfterRedirect(Hop& hop, int status) {
  bool to_get = (status == 303 && hop.method != "HEAD") || ((status == 301 || status == 302) && hop.method == "POST");
  if (!to_get) return;
  hop.method = "GET";
  hop.body = nullptr;
}

// Clears what a request lent the handle (its header list, body, error
// buffer and callback data), so that nothing dangles between requests.
struct LentToHandle {
  CURL* e;
  ~LentToHandle() {
    for (auto option : {CURLOPT_HTTPHEADER, CURLOPT_POSTFIELDS, CURLOPT_ERRORBUFFER, CURLOPT_HEADERDATA,
                        CURLOPT_WRITEDATA, CURLOPT_PREREQDATA, CURLOPT_XFERINFODATA}) {
      curl_easy_setopt(e, option, nullptr);
    }
  }
};

// A request's failure: "<METHOD> "<url>": <detail>". A URL's user and
// password never reach a log line or an event.
Outcome Failed(Outcome out, const Request& request, Outcome::Kind kind, const std::string& detail) {
  out.kind = kind;
  out.detail = base::MaskURLCredentials(detail);
  out.failure = Error(base::MaskURLCredentials(request.method + " \"" + request.url + "\": ") + out.detail);
  return out;
}

// Why a request is refused before anything is sent; "" when it is not.
std::string RefusalBeforeSending(const Request& request) {
  if (Error err = CheckRequestURL(request.url)) return err.text();
  for (const auto& [name, value] : request.headers) {
    if (HasControlCharacter(name) || HasControlCharacter(value)) {
      return "the header \"" + name + "\" holds a control character; nothing was sent";
    }
  }
  return "";
}

// The whole request's time limit, redirects included, and its clock.
struct RequestClock {
  std::optional<std::chrono::nanoseconds> limit;
  SteadyClock::time_point started = SteadyClock::now();

  // libcurl's limit for the next hop in milliseconds (0: none); nullopt once
  // the request's time is spent.
  std::optional<long> HopTimeout() const {
    if (!limit) return 0L;
    auto left = *limit - (SteadyClock::now() - started);
    if (left <= std::chrono::nanoseconds::zero()) return std::nullopt;
    return Milliseconds(left);
  }

  // libcurl counts the hop's limit (the time left, cut to whole
  // milliseconds) on its own clock, so it may stop a hair before ours
  // reaches the limit; the slack tells that apart from the connect limit.
  bool Reached() const { return limit && SteadyClock::now() - started + kTimerSlack >= *limit; }

  std::string Text() const { return "no complete answer within " + os::FormatDuration(*limit); }
};

// How a hop failed, if it did: the sink's own failure, an answer over the
// size limit, or libcurl's failure, in our words where the cause is ours.
std::optional<Outcome> HopFailure(const Request& request, const Settings& s, CURLcode code, const Transfer& t,
                                  const char* error_text, const RequestClock& clock) {
  if (t.sink_failure) {
    Outcome out;
    out.kind = Outcome::Kind::kFailed;
    out.detail = t.sink_failure.text();
    out.failure = t.sink_failure;
    return out;
  }
  if (t.too_large) {
    return Failed(Outcome(), request, Outcome::Kind::kFailed,
                  "the answer body is larger than the limit of " + LimitText(*s.max_answer_bytes) + "; not read further");
  }
  if (code == CURLE_OK) return std::nullopt;
  std::string detail = error_text[0] != '\0' ? error_text : curl_easy_strerror(code);
  if (t.stalled) detail = "no data received for " + os::FormatDuration(t.stall_limit);
  if (t.too_slow) {
    detail = "slower than " + std::to_string(s.min_speed) + " bytes/s on average over " +
             os::FormatDuration(t.stall_limit);
  }
  Outcome out;
  out.timed_out = code == CURLE_OPERATION_TIMEDOUT && !t.stalled && clock.Reached();
  if (out.timed_out) detail = clock.Text();
  // A URL that cannot be used: trying again would not help.
  bool final = code == CURLE_URL_MALFORMAT || code == CURLE_UNSUPPORTED_PROTOCOL;
  return Failed(std::move(out), request, final ? Outcome::Kind::kFailed : Outcome::Kind::kNoAnswer, detail);
}

// Moves hop on to a redirect's target, or says why it is not followed.
std::string FollowRedirect(CURL* e, Hop& hop, const Transfer& t, int redirects) {
  char* next = nullptr;
  curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &next);
  std::string target = next != nullptr ? next : "";
  // A transfer cut short at the body cap has no redirect URL from libcurl.
  if (target.empty()) target = ResolveReference(hop.url, t.reader.head().Header("Location"));
  if (redirects == kMaxRedirects) return "Maximum (" + std::to_string(kMaxRedirects) + ") redirects followed";
  auto parsed = ParseURL(target);
  if (parsed.error || parsed.value.scheme != "https") {
    return "redirect to \"" + target + "\" refused: only https addresses are followed";
  }
  AfterRedirect(hop, t.reader.head().status);
  hop.url = std::move(target);
  return "";
}

// The final answer of a hop that succeeded.
Outcome Answered(CURL* e, Transfer& t) {
  curl_off_t length = -1;
  curl_easy_getinfo(e, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  Outcome out;
  out.kind = Outcome::Kind::kAnswered;
  out.head = t.reader.TakeHead();
  out.body = std::move(t.body);
  out.content_length = length;
  return out;
}

}  // namespace

struct Session::Impl {
  Settings settings;
  StorePtr store;
  Error store_error;  // no roots to verify servers with
  CURL* easy = nullptr;

  static CURLcode OnSslContext(CURL*, void* ssl_ctx, void* user) {
    auto* self = static_cast<Impl*>(user);
    auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
    if (!self->store) return CURLE_OUT_OF_MEMORY;
    SSL_CTX_set1_cert_store(ctx, self->store.get());
    if (!self->settings.identity) return CURLE_OK;
    const ClientIdentity& id = *self->settings.identity;
    if (SSL_CTX_use_certificate(ctx, id.chain.front().get()) != 1) return CURLE_SSL_CERTPROBLEM;
    for (size_t i = 1; i < id.chain.size(); ++i) {
      if (SSL_CTX_add1_chain_cert(ctx, id.chain[i].get()) != 1) return CURLE_SSL_CERTPROBLEM;
    }
    if (SSL_CTX_use_PrivateKey(ctx, id.key.get()) != 1) return CURLE_SSL_CERTPROBLEM;
    return CURLE_OK;
  }

  void Configure() {
    CURL* e = easy;
    const Settings& s = settings;
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    // libcurl reads no roots of its own: the shared store is installed on every TLS context.
    curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &Impl::OnSslContext);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, this);
    if (!s.reuse_connections) {
      curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
      curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    }
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, Milliseconds(os::Scaled(s.connect_limit)));
    if (!s.proxy_from_environment) {
      curl_easy_setopt(e, CURLOPT_PROXY, "");
    } else if (std::string proxy = os::Proxy(); !proxy.empty()) {
      // The override file's proxy takes the place of https_proxy; no_proxy still counts.
      curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
    }
    // A proxy's own answer to CONNECT is not the server's answer.
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_USERAGENT, s.user_agent.c_str());
    if (s.decompress) curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(e, CURLOPT_COOKIEFILE, "");  // the cookie engine, in memory only
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &OnHeader);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnBody);
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &OnConnected);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &OnProgress);
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  }

  // The whole request's limit; a download has its minimum speed instead.
  std::optional<std::chrono::nanoseconds> RequestLimit() const {
    if (settings.total_limit || settings.min_speed != 0) return settings.total_limit;
    return os::Scaled(kRequestLimit);
  }

  // Fills in what the callbacks check for one hop and hands it to them.
  void Prepare(Transfer& t, BodySink* sink) const {
    t.sink = sink;
    t.max_body = settings.max_answer_bytes;
    t.follow_redirects = settings.redirects == Redirects::kHttpsOnly;
    t.stall_limit = os::Scaled(settings.stall_limit);
    t.min_window_bytes = static_cast<std::uint64_t>(
        static_cast<double>(settings.min_speed) * std::chrono::duration<double>(t.stall_limit).count());
    for (auto option : {CURLOPT_HEADERDATA, CURLOPT_WRITEDATA, CURLOPT_PREREQDATA, CURLOPT_XFERINFODATA}) {
      curl_easy_setopt(easy, option, &t);
    }
  }

  // One hop's transfer; a redirect body cut at its cap is no failure.
  CURLcode RunHop(const Hop& hop, const Transfer& t, long timeout_ms) const {
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, timeout_ms);
    curl_easy_setopt(easy, CURLOPT_URL, hop.url.c_str());
    SetMethodAndBody(easy, hop);
    CURLcode code = curl_easy_perform(easy);
    return code == CURLE_WRITE_ERROR && t.redirect_body_cut ? CURLE_OK : code;
  }

  // keep_all false: only the headers kept across origins.
  curl_slist* HeaderLines(const Request& request, bool keep_all = true) const {
    // "Connection: close" ends each HTTP/1.1 connection after its answer;
    // libcurl leaves this header out of HTTP/2 requests, where it is forbidden.
    // An empty "Expect:" keeps libcurl from waiting for "100 Continue".
    curl_slist* list = curl_slist_append(nullptr, "Expect:");
    if (!settings.reuse_connections) list = curl_slist_append(list, "Connection: close");
    for (const auto& [name, value] : request.headers) {
      if (!keep_all && !KeptAcrossOrigins(name)) continue;
      // libcurl sends "Name;" as a header with an empty value.
      list = curl_slist_append(list, (value.empty() ? name + ";" : name + ": " + value).c_str());
    }
    return list;
  }
};

Session::Session(Settings settings) : impl_(std::make_unique<Impl>()) {
  EnsureCurlInitialized();
  impl_->settings = std::move(settings);
  auto [store, store_error] = SharedTrustStore();
  impl_->store = std::move(store);
  impl_->store_error = std::move(store_error);
  impl_->easy = curl_easy_init();
  if (impl_->easy != nullptr) impl_->Configure();
}

Session::~Session() {
  if (impl_->easy != nullptr) curl_easy_cleanup(impl_->easy);
}

Outcome Session::Perform(const Request& request, BodySink* sink) {
  std::optional<NetworkWait> waiting;
  if (impl_->settings.pass_waits) waiting.emplace();
  auto fail = [&](Outcome::Kind kind, const std::string& detail) { return Failed(Outcome(), request, kind, detail); };
  if (impl_->easy == nullptr) return fail(Outcome::Kind::kFailed, "cannot set up the HTTP client");
  if (std::string refusal = RefusalBeforeSending(request); !refusal.empty()) {
    return fail(Outcome::Kind::kFailed, refusal);
  }
  std::unique_ptr<curl_slist, SlistFree> headers(impl_->HeaderLines(request));
  if (!headers) return fail(Outcome::Kind::kFailed, "cannot set up the HTTP client");

  CURL* e = impl_->easy;
  char error_text[CURL_ERROR_SIZE] = {};
  LentToHandle lent{e};
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  Hop hop{request.method, request.url, request.body ? &*request.body : nullptr};
  const std::string origin = Origin(request.url);
  bool same_origin = true;
  const RequestClock clock{impl_->RequestLimit()};
  for (int redirects = 0;; ++redirects) {
    Transfer t;
    impl_->Prepare(t, sink);
    std::optional<long> timeout_ms = clock.HopTimeout();
    if (!timeout_ms) {
      Outcome out;
      out.timed_out = true;
      return Failed(std::move(out), request, Outcome::Kind::kNoAnswer, clock.Text());
    }
    // Without roots no server can be verified: said once, plainly.
    if (impl_->store_error && ParseURL(hop.url).value.scheme == "https") {
      return fail(Outcome::Kind::kFailed, impl_->store_error.text());
    }
    error_text[0] = '\0';
    CURLcode code = impl_->RunHop(hop, t, *timeout_ms);
    if (auto failure = HopFailure(request, impl_->settings, code, t, error_text, clock)) return std::move(*failure);
    if (!t.following) return Answered(e, t);
    if (std::string refusal = FollowRedirect(e, hop, t, redirects); !refusal.empty()) {
      return fail(Outcome::Kind::kFailed, refusal);
    }
    // Another scheme, host or port gets only the allow-listed headers, from then on.
    if (same_origin && Origin(hop.url) != origin) {
      same_origin = false;
      headers.reset(impl_->HeaderLines(request, false));
      curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
    }
  }
}

void EnsureCurlInitialized() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Already done by main; here for the programs that drive this code without it.
    os::UseOwnLibraryDefaults();
    curl_global_init(CURL_GLOBAL_DEFAULT);
  });
}

std::string UserAgent() {
  static const std::string value = [] {
    EnsureCurlInitialized();
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    return std::string("TovakAgent v/") + AGENT_SHORT_SHA + "; libcurl v/" + info->version + "; (linux,amd64)";
  }();
  return value;
}

bool KeptAcrossOrigins(std::string_view header_name) {
  static constexpr std::string_view kAllowed[] = {"Accept", "Accept-Encoding", "Accept-Language",
                                                   "Content-Type", "Content-Language", "Cache-Control"};
  return std::any_of(std::begin(kAllowed), std::end(kAllowed),
                     [&](std::string_view allowed) {
                       return allowed.size() == header_name.size() &&
                              ::strncasecmp(allowed.data(), header_name.data(), allowed.size()) == 0;
                     });
}

bool IsRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace tovak::net
