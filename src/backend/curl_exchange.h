// One attempt of a request over libcurl, on a fresh handle and a fresh
// connection. The retry loop and the answer decoding live in http_client.cpp.
#pragma once

#include <array>
#include <mutex>
#include <optional>
#include <string>

#include <curl/curl.h>

#include "backend/client_certificate.h"
#include "backend/http_client.h"
#include "base/error.h"

namespace tovak::backend {

// What every attempt of one client uses.
struct TransportSettings {
  std::optional<ClientCertificate> certificate;
  std::string user_agent;
};

// The cookies of one client, shared by its attempts (and nothing else).
class CookieJar {
 public:
  CookieJar();
  ~CookieJar();
  CookieJar(const CookieJar&) = delete;
  CookieJar& operator=(const CookieJar&) = delete;
  CURLSH* handle() const { return share_; }

 private:
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self);
  static void Unlock(CURL*, curl_lock_data data, void* self);

  CURLSH* share_;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
};

struct OutgoingRequest {
  std::string method;
  std::string url;  // placeholders already replaced
  HeaderList headers;
  std::optional<std::string> json_body;
};

struct Attempt {
  enum class Outcome {
    kAnswered,  // an HTTP answer arrived: response is set
    kNoAnswer,  // may be tried again: failure is set
    kFailed,    // must not be tried again: failure is set
  };
  Outcome outcome = Outcome::kNoAnswer;
  Response response;
  base::Error failure;
};

// Makes libcurl ready for use; safe to call from any thread, any number of times.
void EnsureCurlInitialized();

// Server verification for every HTTPS exchange of the agent: the system's
// trusted roots, or SSL_CERT_FILE / SSL_CERT_DIR when set (as OpenSSL's own
// default paths honour them), peer and host name checked.
void ApplyTrustStore(void* easy);

Attempt PerformAttempt(const TransportSettings& settings, CookieJar& cookies, const OutgoingRequest& request);

}  // namespace tovak::backend
