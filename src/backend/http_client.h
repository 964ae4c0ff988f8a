// The HTTPS clients every exchange with the backend goes through: the plain
// client authenticates the server only, the mutual-TLS client also presents
// the machine's certificate. Build a fresh client for every exchange.
//
// Both are thin users of the transport (net/session.h): its trust store,
// redirect and size rules, a new connection for every request, gzip answers
// inflated, cookies kept for the client's life, and up to 3 attempts while no
// HTTP answer arrives.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "net/answer_head.h"
#include "net/session.h"

namespace tovak::backend {

using net::HeaderList;
using net::UserAgent;

struct Request {
  std::string method = "GET";
  // Absolute URL. With machine_id (backend API paths only) every
  // "{machineID}" in it is replaced by the id, escaped as one path segment;
  // without, the URL is used unchanged.
  std::string url;
  std::optional<std::string> machine_id;
  HeaderList headers;
  // Sent as its JSON encoding with Content-Type application/json.
  std::optional<base::json::Value> body;
  // The record a JSON answer is decoded into.
  const base::json::RecordReader* answer_record = nullptr;
  // Decode a JSON answer as a generic value (Response::json) even without a
  // record. With neither, the answer body is never decoded.
  bool decode_generic = false;
};

struct Response {
  int status_code = 0;
  std::string status;        // "404 Not Found"
  std::string http_version;  // "HTTP/1.1", "HTTP/2"
  HeaderList headers;        // of the final answer, after redirects
  std::string body;
  // True when the body was decoded: decoding was asked for, the status is
  // 2xx but not 204 and the Content-Type is a JSON media type.
  bool json_decoded = false;
  base::json::Value json;  // the decoded body when json_decoded

  // The first value of a header, by name without regard to case; "" when absent.
  std::string Header(std::string_view name) const;
};

class Client {
 public:
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  // Sends a request and waits for its answer. Every status is an answer. The
  // failure is the last of 3 attempts that got no HTTP answer (name
  // resolution, connection, TLS, reading; at most 30 s for connection set-up
  // and 120 s without a byte received or sent, both scaled), each of them
  // reported on standard error. Not repeated: a JSON answer that does not
  // decode, an unusable URL or header, a redirect that is not followed (more
  // than 10, or to another scheme than https), an answer body over the limit.
  base::Result<Response> Do(const Request& request);

  // True for the mutual-TLS client.
  bool presents_client_certificate() const;

 private:
  struct Impl;
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;

  friend Client ConfigureClientBase();
  friend std::pair<Client, base::Error> ConfigureClientMTLS();
};

// How far this machine's clock was ahead of the backend's (negative: behind),
// in whole seconds, by the Date header of the latest answer in this process
// that had a readable one; nullopt before such an answer. The header has
// whole seconds and the answer's travel time is not taken off: a second or
// two either way is no skew.
std::optional<int64_t> LastClockOffset();

// The plain client. It cannot fail.
Client ConfigureClientBase();

// The mutual-TLS client, presenting every certificate of
// /opt/tovakagent/etc/agent.pem (in file order) with the key of
// /opt/tovakagent/etc/agent.key. When the pair does not load (a file missing
// or unreadable, no certificate, no key, a key of another certificate): the
// plain client and the load failure.
std::pair<Client, base::Error> ConfigureClientMTLS();

}  // namespace tovak::backend
