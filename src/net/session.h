// The one place the agent speaks HTTP: a libcurl handle built from a small
// settings value, reused for the requests of one user (one backend client,
// one download, one error-tracking send).
//
// Every exchange: server verified against the shared trust store, HTTP/2 when
// the server offers it, proxy from the standard environment variables, at
// most kConnectLimit for setting up a connection and kStallLimit without a
// byte either way, kRequestLimit for the whole request unless it is a
// download with a minimum speed (all scaled), redirects only to https and
// only on 301, 302, 303, 307 and 308 with at most kMaxRedirectBody of their
// body read, only allow-listed headers sent on to another scheme, host or
// port, header values without control characters, no "." or ".." path
// segment, and (unless a sink takes it) an answer body of at most
// kMaxAnswerBytes after decompression.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/answer_head.h"
#include "net/limits.h"

namespace tovak::net {

struct ClientIdentity;  // net/client_identity.h
using SharedIdentity = std::shared_ptr<const ClientIdentity>;

enum class Redirects {
  kNever,      // every answer, 3xx included, is the answer
  kHttpsOnly,  // 301, 302, 303, 307, 308 followed to https URLs; another scheme fails the request
};

struct Settings {
  SharedIdentity identity;  // the client certificate to present; none when empty
  Redirects redirects = Redirects::kHttpsOnly;
  // false: a new connection for every request, closed after its answer.
  bool reuse_connections = false;
  // Unscaled; scaled by the time scale at use.
  std::chrono::nanoseconds connect_limit = kConnectLimit;
  std::chrono::nanoseconds stall_limit = kStallLimit;
  // A limit for the whole request, scaled by the caller; without one,
  // kRequestLimit (scaled) applies unless min_speed is set.
  std::optional<std::chrono::nanoseconds> total_limit;
  // Bytes per second a transfer must average over each stall window; 0: none.
  std::uint64_t min_speed = 0;
  // Body held in memory; kUnlimited only where a sink streams the body away.
  std::optional<std::uint64_t> max_answer_bytes = kMaxAnswerBytes;
  bool proxy_from_environment = true;
  bool decompress = false;  // ask for gzip and inflate it
  // false for a request the pass does not wait for (error tracking's sends):
  // it does not count as waiting on the network (net/network_wait.h).
  bool pass_waits = true;
  std::string user_agent;
};

struct Request {
  std::string method = "GET";
  std::string url;  // absolute, used as given
  HeaderList headers;
  std::optional<std::string> body;
};

// Where the body of the final answer goes instead of memory. Begin is called
// once the final answer's head is complete, before any body byte; a failure
// from either call ends the transfer with that failure.
class BodySink {
 public:
  virtual ~BodySink() = default;
  virtual base::Error Begin(const AnswerHead& head) = 0;
  virtual base::Error Write(std::string_view bytes) = 0;
};

struct Outcome {
  enum class Kind {
    kAnswered,  // an HTTP answer arrived: head (and body) are set
    kNoAnswer,  // may be tried again: failure is set
    kFailed,    // must not be tried again (an answer said so, or the request cannot be made): failure is set
  };
  Kind kind = Kind::kNoAnswer;
  AnswerHead head;
  std::string body;                // without a sink
  std::int64_t content_length = -1;  // declared by the final answer; -1 when it declares none
  std::string detail;               // what went wrong
  base::Error failure;              // METHOD "url": detail
  bool timed_out = false;           // the whole-request limit passed

  bool answered() const { return kind == Kind::kAnswered; }
};

class Session {
 public:
  explicit Session(Settings settings);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // One request (with its redirects). Cookies set by answers are kept for
  // the session's later requests.
  Outcome Perform(const Request& request, BodySink* sink = nullptr);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Makes libcurl ready for use; safe to call from any thread, any number of times.
void EnsureCurlInitialized();

// The User-Agent of every request but error tracking's:
// "TovakAgent v/<version>; libcurl v/<curl version>; (linux,amd64)".
std::string UserAgent();

// Headers sent on when a redirect leads to another scheme, host or port;
// every other header (the machine id, authentication) stays with the origin.
bool KeptAcrossOrigins(std::string_view header_name);

// True for the statuses whose Location is followed.
bool IsRedirectStatus(int status);

}  // namespace tovak::net
