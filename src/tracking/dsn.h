// The DSN of the error-tracking service: where events go and the key that
// authenticates them.
#pragma once

#include <string>

#include "base/result.h"

namespace tovak::tracking {

// scheme://public_key[:secret_key]@host[:port][/path]/project_id
struct Dsn {
  std::string scheme;      // "https" or "http"
  std::string public_key;
  std::string secret_key;  // deprecated by the protocol; empty when absent
  std::string host;        // with ":port" when the DSN names one
  std::string path;        // the prefix before the project id, "" or "/sentry"
  std::string project_id;  // decimal digits

  // POST target of event envelopes: scheme://host/path/api/<project>/envelope/
  std::string EnvelopeURL() const;
  // The X-Sentry-Auth header's value for a client named client ("name/version").
  std::string AuthHeader(const std::string& client) const;
};

// Parses a DSN (as libcurl reads URLs); the failure text says what is wrong with it.
base::Result<Dsn> ParseDsn(const std::string& text);

}  // namespace tovak::tracking
