/*
 * Carries out one HTTP attempt with libcurl and sorts the result into answered, no answer or
 * failed. PerformAttempt sets up a new easy handle with transport, method, body and headers, then
 * runs it; meanwhile the callbacks gather body, headers and reason in one Transfer on its stack,
 * from which the Response is filled. Cookies are what one attempt hands to the next, through the
 * share in CookieJar. EnsureCurlInitialized is a separate step that PerformAttempt does not take
 * itself.
 */
#include "backend/curl_exchange.h"

#include <cstdlib>

#include <algorithm>
#include <chrono>
#include <memory>

#include "backend/http_status.h"
#include "base/clock.h"
#include "base/host.h"

namespace tovak::backend {
namespace {

using base::Error;
using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Limits that keep an unresponsive backend from stalling a pass forever.
constexpr auto kConnectLimit = 30s;  // name resolution, TCP and TLS handshake
constexpr auto kStallLimit = 120s;   // no byte received (or sent) on a connection
constexpr long kMaxRedirects = 10;

struct EasyFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// What the callbacks of one attempt collect.
struct Transfer {
  std::string body;
  HeaderList headers;
  std::string reason;
  // PerformAttempt must set this before the run: at zero, OnProgress would abort almost at once.
  std::chrono::nanoseconds stall_limit{};
  SteadyClock::time_point last_activity = SteadyClock::now();
  curl_off_t uploaded = 0;
  bool stalled = false;
};

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// libcurl treats a returned count other than the one it passed in as a write error and ends the
// transfer.
size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->body.append(data, size * count);
  t->last_activity = SteadyClock::now();
  return size * count;
}

// Called once per header line of every answer, redirects and interim ones included.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->last_activity = SteadyClock::now();
  std::string_view line = TrimBlanks(std::string_view(data, size * count));
  if (line.starts_with("HTTP/")) {
    // A new answer starts: only the final one is kept.
    t->headers.clear();
    t->reason.clear();
    // "HTTP/1.1 404 Not Found" leaves "404 Not Found" after the first space and the reason "Not
    // Found" after the second. "HTTP/2 200" has no second space, so the reason stays empty.
    size_t code_at = line.find(' ');
    if (code_at != std::string_view::npos) {
      std::string_view rest = line.substr(code_at + 1);
      size_t reason_at = rest.find(' ');
      if (reason_at != std::string_view::npos) t->reason = std::string(TrimBlanks(rest.substr(reason_at + 1)));
    }
    return size * count;
  }
  size_t colon = line.find(':');
  // The first colon splits the line, so "X-Peer: a:80" gives the value "a:80". The blank line that
  // ends the headers has no colon and is passed over.
  if (colon != std::string_view::npos && colon > 0) {
    t->headers.emplace_back(std::string(line.substr(0, colon)), std::string(TrimBlanks(line.substr(colon + 1))));
  }
  return size * count;
}

// A new connection is up: the stall clock starts from here.
int OnConnected(void* user, char*, char*, int, int) {
  static_cast<Transfer*>(user)->last_activity = SteadyClock::now();
  return CURL_PREREQFUNC_OK;
}

// libcurl calls this about once a second even when nothing moves, which is what lets a silent
// connection be noticed.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploaded) {
  auto* t = static_cast<Transfer*>(user);
  auto now = SteadyClock::now();
  // Received bytes are noted by OnBody and OnHeader; sent ones show only as a changed count here,
  // so a long upload does not pass for a stall.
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

std::string HttpVersionName(long version) {
  switch (version) {
    case CURL_HTTP_VERSION_1_0: return "HTTP/1.0";
    case CURL_HTTP_VERSION_1_1: return "HTTP/1.1";
    case CURL_HTTP_VERSION_2_0: return "HTTP/2";
    case CURL_HTTP_VERSION_3: return "HTTP/3";
    default: return "";
  }
}

long Milliseconds(std::chrono::nanoseconds d) {
  // libcurl reads a connect timeout of 0 as its own default, so a limit that rounds down to 0,
  // such as 0.4 ms, becomes 1.
  return std::max<long>(1, static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
}

// The caller owns the list and must keep it until the transfer ends, as libcurl does not copy it.
curl_slist* HeaderLines(const OutgoingRequest& request) {
  // "Connection: close" ends each HTTP/1.1 connection after its answer;
  // libcurl leaves this header out of HTTP/2 requests, where it is forbidden.
  // An empty "Expect:" keeps libcurl from waiting for "100 Continue".
  curl_slist* list = curl_slist_append(nullptr, "Connection: close");
  list = curl_slist_append(list, "Expect:");
  bool has_content_type = false;
  for (const auto& [name, value] : request.headers) {
    // libcurl sends "Name;" as a header with an empty value.
    list = curl_slist_append(list, (value.empty() ? name + ";" : name + ": " + value).c_str());
    if (curl_strequal(name.c_str(), "Content-Type") != 0) has_content_type = true;
  }
  // Without this, libcurl would label the body as a URL-encoded form.
  if (request.json_body && !has_content_type) list = curl_slist_append(list, "Content-Type: application/json");
  return list;
}

void SetMethodAndBody(CURL* easy, const OutgoingRequest& request) {
  const std::string& m = request.method;
  // A GET with a JSON body goes on to the body branch below and gets its method name back from
  // CURLOPT_CUSTOMREQUEST.
  if (m == "GET" && !request.json_body) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    return;
  }
  // NOBODY also tells libcurl not to wait for the body whose length a HEAD answer may announce.
  if (m == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    return;
  }
  if (request.json_body) {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.json_body->size()));
    // libcurl keeps only the pointer, so the request must stay unchanged until the transfer ends.
    // The size is set apart because the data is not read as a C string.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.json_body->data());
  } else if (m == "POST") {
    // Setting the empty fields is what makes this a POST; without them it would go out as a GET.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, 0L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "");
  }
  // A plain POST stays a POST so that a 301/302/303 redirect turns it into a GET.
  if (m != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, m.c_str());
}

void SetTransport(CURL* easy, const TransportSettings& settings, CookieJar& cookies) {
  // Keeps libcurl from using signals for timeouts, which does not suit a program with threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect cannot lead to another scheme, such as file.
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
  // HTTP/2 is offered only over TLS; plain http stays with HTTP/1.1.
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  ApplyTrustStore(easy);
  // No connection is kept or taken from any cache.
  curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, Milliseconds(base::Scaled(kConnectLimit)));
  curl_easy_setopt(easy, CURLOPT_USERAGENT, settings.user_agent.c_str());
  // libcurl unpacks a gzip answer itself, so OnBody receives the plain bytes.
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(easy, CURLOPT_SHARE, cookies.handle());
  curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");  // the cookie engine, in memory only
  if (settings.certificate) {
    const ClientCertificate& c = *settings.certificate;
    // CURL_BLOB_COPY makes libcurl take its own copy during the setopt call, so these local blobs
    // may end with the block.
    curl_blob cert{const_cast<char*>(c.chain_pem.data()), c.chain_pem.size(), CURL_BLOB_COPY};
    curl_blob key{const_cast<char*>(c.key_pem.data()), c.key_pem.size(), CURL_BLOB_COPY};
    curl_easy_setopt(easy, CURLOPT_SSLCERT_BLOB, &cert);
    curl_easy_setopt(easy, CURLOPT_SSLCERTTYPE, "PEM");
    curl_easy_setopt(easy, CURLOPT_SSLKEY_BLOB, &key);
    curl_easy_setopt(easy, CURLOPT_SSLKEYTYPE, "PEM");
  }
}

}  // namespace

CookieJar::CookieJar() : share_(curl_share_init()) {
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
  curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &CookieJar::Lock);
  curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CookieJar::Unlock);
  // The lock callbacks get this address back, so the jar must not move while the share is in use.
  curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
}

// libcurl does not free a share that an easy handle still uses, so the jar must outlive the
// handles attached to it.
CookieJar::~CookieJar() { curl_share_cleanup(share_); }

void CookieJar::Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
  // One lock per kind of data. The access argument is ignored, so a read locks just as a write
  // does.
  static_cast<CookieJar*>(self)->locks_[static_cast<size_t>(data)].lock();
}

void CookieJar::Unlock(CURL*, curl_lock_data data, void* self) {
  static_cast<CookieJar*>(self)->locks_[static_cast<size_t>(data)].unlock();
}

void EnsureCurlInitialized() {
  static std::once_flag once;
  // Threads that arrive during the first call wait until the setup is done.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void ApplyTrustStore(void* easy) {
  for (auto [name, option] : {std::pair{"SSL_CERT_FILE", CURLOPT_CAINFO}, std::pair{"SSL_CERT_DIR", CURLOPT_CAPATH}}) {
    const char* value = std::getenv(name);
    // An unset or empty variable leaves libcurl's built-in location in force.
    if (value != nullptr && *value != '\0') curl_easy_setopt(easy, option, value);
  }
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 demands that the certificate match the host name.
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
}

Attempt PerformAttempt(const TransportSettings& settings, CookieJar& cookies, const OutgoingRequest& request) {
  std::string where = request.method + " \"" + request.url + "\": ";
  Attempt attempt;
  std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
  std::unique_ptr<curl_slist, SlistFree> headers(HeaderLines(request));
  if (!easy || !headers) {
    attempt.outcome = Attempt::Outcome::kFailed;
    attempt.failure = Error(where + "cannot set up the HTTP client");
    return attempt;
  }
  Transfer transfer;
  transfer.stall_limit = base::Scaled(kStallLimit);
  char error_text[CURL_ERROR_SIZE] = {};
  CURL* e = easy.get();
  SetTransport(e, settings, cookies);
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  SetMethodAndBody(e, request);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &OnConnected);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, &transfer);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);

  CURLcode code = curl_easy_perform(e);
  if (code != CURLE_OK) {
    std::string detail = error_text[0] != '\0' ? error_text : curl_easy_strerror(code);
    // A stall reaches libcurl as an abort by callback, so the flag is needed to report the real
    // cause.
    if (transfer.stalled) detail = "no data received for " + base::FormatDuration(transfer.stall_limit);
    // A URL that cannot be used, or too many redirects (answers did come):
    // trying again would not help.
    bool final = code == CURLE_TOO_MANY_REDIRECTS || code == CURLE_URL_MALFORMAT || code == CURLE_UNSUPPORTED_PROTOCOL;
    attempt.outcome = final ? Attempt::Outcome::kFailed : Attempt::Outcome::kNoAnswer;
    attempt.failure = Error(where + detail);
    return attempt;
  }
  long status = 0;
  long version = 0;
  // After redirects this is the status of the last answer, the same one whose headers and reason
  // OnHeader kept.
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(e, CURLINFO_HTTP_VERSION, &version);
  // An error status such as 404 or 500 also counts as answered; judging it is left to the caller.
  attempt.outcome = Attempt::Outcome::kAnswered;
  Response& r = attempt.response;
  r.status_code = static_cast<int>(status);
  r.status = StatusText(r.status_code, transfer.reason);
  r.http_version = HttpVersionName(version);
  r.headers = std::move(transfer.headers);
  r.body = std::move(transfer.body);
  return attempt;
}

}  // namespace tovak::backend
