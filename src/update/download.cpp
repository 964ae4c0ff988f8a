#include "update/download.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <string_view>
#include <unistd.h>

#include <curl/curl.h>

#include "backend/curl_exchange.h"
#include "backend/http_client.h"
#include "backend/http_status.h"
#include "base/host.h"
#include "log/agent_log.h"

namespace tovak::update {
namespace {

using base::Error;
using namespace std::chrono_literals;

constexpr int kAttempts = 4;
constexpr long kMaxRedirects = 10;
// A whole download may take as long as it needs; only a silent server is given up on.
constexpr auto kConnectLimit = 30s;
constexpr auto kStallLimit = 120s;

struct EasyFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using Handle = std::unique_ptr<CURL, EasyFree>;

bool Is2xx(int status) { return status >= 200 && status <= 299; }

std::string_view TrimLineEnd(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

// One request of a download. For the GET, the body of an accepted answer
// goes into the destination file, which is opened only once that answer's
// headers are complete; other answers' bodies are dropped.
struct Exchange {
  std::string destination;  // empty: no file (the HEAD probe)
  int status = 0;           // of the latest status line
  std::string reason;
  bool accepted = false;  // a 2xx answer's headers are complete
  int fd = -1;
  int64_t written = 0;
  Error file_failure;  // opening or writing the destination

  Exchange() = default;
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;
  ~Exchange() { (void)CloseFile(); }

  Error CloseFile() {
    if (fd < 0) return Error();
    int result = ::close(fd);
    fd = -1;
    return result == 0 ? Error() : base::ErrnoError("close " + destination, errno);
  }

  bool OpenFile() {
    // Read-write like the file API the size check was written against.
    fd = ::open(destination.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd >= 0) return true;
    file_failure = base::ErrnoError("open " + destination, errno);
    return false;
  }
};

// Called once per header line of every answer (redirects and interim ones
// included), then for trailers after the body.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* x = static_cast<Exchange*>(user);
  size_t n = size * count;
  if (x->accepted) return n;
  std::string_view line = TrimLineEnd(std::string_view(data, n));
  if (line.starts_with("HTTP/")) {
    // "HTTP/1.1 404 Not Found", "HTTP/2 404"
    x->status = 0;
    x->reason.clear();
    size_t code_at = line.find(' ');
    if (code_at != std::string_view::npos) {
      std::string_view rest = line.substr(code_at + 1);
      x->status = std::atoi(std::string(rest.substr(0, rest.find(' '))).c_str());
      size_t reason_at = rest.find(' ');
      if (reason_at != std::string_view::npos) x->reason = std::string(rest.substr(reason_at + 1));
    }
    return n;
  }
  if (line.empty() && Is2xx(x->status)) {
    x->accepted = true;
    if (!x->destination.empty() && !x->OpenFile()) return 0;  // aborts the transfer
  }
  return n;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* x = static_cast<Exchange*>(user);
  size_t n = size * count;
  if (x->fd < 0) return n;
  for (size_t done = 0; done < n;) {
    ssize_t w = ::write(x->fd, data + done, n - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      x->file_failure = base::ErrnoError("write " + x->destination, errno);
      return 0;  // aborts the transfer
    }
    done += static_cast<size_t>(w);
    x->written += w;
  }
  return n;
}

Error CheckURL(const std::string& url) {
  CURLU* parsed = curl_url();
  if (parsed == nullptr) return Error("parse \"" + url + "\": cannot set up the URL parser");
  CURLUcode rc = curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0);
  curl_url_cleanup(parsed);
  if (rc != CURLUE_OK) return Error("parse \"" + url + "\": " + curl_url_strerror(rc));
  return Error();
}

// The handle of one download; its connections are reused between requests.
Handle NewHandle(const std::string& url, char* error_text) {
  backend::EnsureCurlInitialized();
  Handle easy(curl_easy_init());
  if (!easy) return easy;
  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  backend::ApplyTrustStore(e);
  auto connect_ms = std::chrono::duration_cast<std::chrono::milliseconds>(base::Scaled(kConnectLimit)).count();
  auto stall_s = std::chrono::duration_cast<std::chrono::seconds>(base::Scaled(kStallLimit)).count();
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, std::max<long>(1, static_cast<long>(connect_ms)));
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, std::max<long>(1, static_cast<long>(stall_s)));
  curl_easy_setopt(e, CURLOPT_USERAGENT, backend::UserAgent().c_str());
  // A proxy's own answer to CONNECT is not the server's answer.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_text);
  return easy;
}

// Sends one request; a failure here means no answer arrived (or the file
// could not take the body).
Error Perform(CURL* e, const std::string& method, const std::string& url, Exchange& x, char* error_text) {
  if (method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &x);
  error_text[0] = '\0';
  CURLcode code = curl_easy_perform(e);
  if (x.file_failure) return x.file_failure;
  if (code == CURLE_OK) return Error();
  std::string detail = error_text[0] != '\0' ? error_text : curl_easy_strerror(code);
  return Error(method + " \"" + url + "\": " + detail);
}

}  // namespace

Error DownloadFile(const std::string& destination, const std::string& url) {
  log::Timed timed("DownloadFile");
  if (Error err = CheckURL(url)) return err;
  char error_text[CURL_ERROR_SIZE] = {};
  Handle easy = NewHandle(url, error_text);
  if (!easy) return Error("cannot set up the HTTP client for " + url);

  // Size probe.
  Error failure;
  int64_t expected = -1;
  bool probed = false;
  for (int attempt = 0; attempt < kAttempts && !probed; ++attempt) {
    Exchange head;
    failure = Perform(easy.get(), "HEAD", url, head, error_text);
    if (failure) continue;
    if (!head.accepted) {
      failure = Error("Not-2xx response during HEAD request to " + url + ": " +
                      backend::StatusText(head.status, head.reason));
      continue;
    }
    curl_off_t length = -1;
    curl_easy_getinfo(easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    expected = length;
    probed = true;
  }
  if (!probed) return failure;

  // Fetch: the first accepted answer is copied into the file, whatever happens then.
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    Exchange get;
    get.destination = destination;
    failure = Perform(easy.get(), "GET", url, get, error_text);
    if (!get.accepted) {
      if (!failure) {
        failure =
            Error("not-2xx response during GET request to " + url + ": " + backend::StatusText(get.status, get.reason));
      }
      continue;
    }
    if (failure) return failure;
    if (Error err = get.CloseFile()) return err;
    if (get.written != expected) return Error("written bytes mismatch expected file size, download may be corrupted");
    return Error();
  }
  return failure;
}

}  // namespace tovak::update
