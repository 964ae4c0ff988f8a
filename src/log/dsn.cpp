#include "log/dsn.h"

#include <algorithm>
#include <cctype>

namespace tovak::log {
namespace {

using base::Error;

// Empty text is not a number. The unsigned char parameter matters, because isdigit is undefined
// for negative char values.
bool AllDigits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

// Checks "host[:port]", where host may be a bracketed IPv6 address.
Error CheckAuthority(const std::string& authority) {
  std::string host = authority;
  std::string port;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string::npos) return Error("the DSN's host has an unclosed '['");
    host = authority.substr(0, close + 1);
    // "[::1]:8080" leaves ":8080" here and gives port 8080; the colons inside the brackets are
    // never taken for the port separator.
    std::string rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return Error("the DSN's host is followed by \"" + rest + "\"");
      port = rest.substr(1);
      if (port.empty()) return Error("the DSN's port is empty");
    }
  } else if (size_t colon = authority.rfind(':'); colon != std::string::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    if (port.empty()) return Error("the DSN's port is empty");
  }
  if (host.empty() || host == "[]") return Error("the DSN has no host");
  // The length test comes before stoi and bounds the value to 99999, so the conversion cannot
  // overflow. "443" passes; "0" and "65536" are refused.
  if (!port.empty() && (!AllDigits(port) || port.size() > 5 || std::stoi(port) == 0 || std::stoi(port) > 65535)) {
    return Error("the DSN's port \"" + port + "\" is not a port number");
  }
  return Error();
}

}  // namespace

// Host h, path /base and project 42 give h/base/api/42/envelope/ after the scheme. An empty path
// adds nothing.
std::string Dsn::EnvelopeURL() const { return scheme + "://" + host + path + "/api/" + project_id + "/envelope/"; }

std::string Dsn::AuthHeader(const std::string& client) const {
  std::string header = "Sentry sentry_version=7, sentry_client=" + client + ", sentry_key=" + public_key;
  if (!secret_key.empty()) header += ", sentry_secret=" + secret_key;
  return header;
}

std::pair<Dsn, Error> ParseDsn(const std::string& text) {
  Dsn dsn;
  size_t scheme_end = text.find("://");
  if (scheme_end == std::string::npos) return {Dsn{}, Error("the DSN \"" + text + "\" is not a URL")};
  dsn.scheme = text.substr(0, scheme_end);
  std::transform(dsn.scheme.begin(), dsn.scheme.end(), dsn.scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (dsn.scheme != "https" && dsn.scheme != "http") {
    return {Dsn{}, Error("the DSN's scheme \"" + text.substr(0, scheme_end) + "\" is neither https nor http")};
  }
  std::string rest = text.substr(scheme_end + 3);
  if (rest.find_first_of("?#") != std::string::npos) return {Dsn{}, Error("the DSN has a query or fragment")};

  size_t path_start = rest.find('/');
  // Without a slash path_start is npos, and substr then takes the whole rest.
  std::string authority = rest.substr(0, path_start);
  std::string path = path_start == std::string::npos ? "" : rest.substr(path_start);
  // The last '@' ends the user part, so an '@' within a key does not cut the host short.
  size_t at = authority.rfind('@');
  if (at == std::string::npos) return {Dsn{}, Error("the DSN has no public key")};
  std::string user = authority.substr(0, at);
  authority = authority.substr(at + 1);
  // The first colon separates the keys: "k:a:b" gives public key "k" and secret "a:b".
  size_t colon = user.find(':');
  dsn.public_key = user.substr(0, colon);
  if (colon != std::string::npos) dsn.secret_key = user.substr(colon + 1);
  if (dsn.public_key.empty()) return {Dsn{}, Error("the DSN has no public key")};
  if (Error err = CheckAuthority(authority)) return {Dsn{}, err};
  dsn.host = authority;

  // "/base/42" gives project 42 and path "/base"; "/42" gives project 42 and an empty path. A
  // trailing slash leaves no project id and is refused.
  size_t last_slash = path.rfind('/');
  if (last_slash == std::string::npos || last_slash + 1 == path.size()) {
    return {Dsn{}, Error("the DSN has no project id")};
  }
  dsn.project_id = path.substr(last_slash + 1);
  dsn.path = path.substr(0, last_slash);
  if (!AllDigits(dsn.project_id)) {
    return {Dsn{}, Error("the DSN's project id \"" + dsn.project_id + "\" is not a number")};
  }
  return {dsn, Error()};
}

}  // namespace tovak::log
