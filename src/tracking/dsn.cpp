#include "tracking/dsn.h"

#include <algorithm>
#include <cctype>

#include "base/text.h"
#include "net/url.h"

namespace tovak::tracking {
namespace {

using base::Error;

bool AllDigits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

std::string Dsn::EnvelopeURL() const { return scheme + "://" + host + path + "/api/" + project_id + "/envelope/"; }

std::string Dsn::AuthHeader(const std::string& client) const {
  std::string header = "Sentry sentry_version=7, sentry_client=" + client + ", sentry_key=" + public_key;
  if (!secret_key.empty()) header += ", sentry_secret=" + secret_key;
  return header;
}

namespace {

// The DSN as a failure text quotes it: its keys (user and password) as "***",
// with or without a scheme.
std::string Masked(const std::string& text) {
  if (text.find("://") != std::string::npos) return base::MaskURLCredentials(text);
  size_t at = text.rfind('@', text.find('/'));
  return at == std::string::npos ? text : "***" + text.substr(at);
}

}  // namespace

base::Result<Dsn> ParseDsn(const std::string& text) {
  size_t scheme_end = text.find("://");
  if (scheme_end == std::string::npos) return Error("the DSN \"" + Masked(text) + "\" is not a URL");
  std::string scheme = Lower(text.substr(0, scheme_end));
  if (scheme != "https" && scheme != "http") {
    return Error("the DSN's scheme \"" + text.substr(0, scheme_end) + "\" is neither https nor http");
  }
  if (text.find_first_of("?#") != std::string::npos) return Error("the DSN has a query or fragment");
  // libcurl reads "host:" as the default port; a DSN names its port or none.
  std::string authority = text.substr(scheme_end + 3, text.find('/', scheme_end + 3) - scheme_end - 3);
  if (authority.ends_with(':')) return Error("the DSN's port is empty");
  auto parsed = net::ParseURL(text);
  if (parsed.error) {
    return Error(base::MaskURLCredentials("the DSN \"" + text + "\" is not a URL: " + parsed.error.text()));
  }
  const net::URLParts& url = parsed.value;

  Dsn dsn;
  dsn.scheme = scheme;
  dsn.public_key = url.user;
  dsn.secret_key = url.password;
  if (dsn.public_key.empty()) return Error("the DSN has no public key");
  if (url.host.empty() || url.host == "[]") return Error("the DSN has no host");
  dsn.host = url.port.empty() ? url.host : url.host + ":" + url.port;

  size_t last_slash = url.path.rfind('/');
  if (last_slash == std::string::npos || last_slash + 1 == url.path.size()) return Error("the DSN has no project id");
  dsn.project_id = url.path.substr(last_slash + 1);
  dsn.path = url.path.substr(0, last_slash);
  if (!AllDigits(dsn.project_id)) return Error("the DSN's project id \"" + dsn.project_id + "\" is not a number");
  return dsn;
}

}  // namespace tovak::tracking
