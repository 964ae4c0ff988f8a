// URLs as libcurl reads them, so that what is checked is what is sent.
#pragma once

#include <string>

#include "base/result.h"

namespace tovak::net {

struct URLParts {
  std::string scheme;  // lower case
  std::string user;    // "" when absent
  std::string password;
  std::string host;    // IPv6 addresses in brackets
  std::string port;    // as written; "" when absent
  std::string path;    // as written, dot segments kept; "/" at least
  std::string query;   // without "?"; "" when absent
  std::string fragment;
};

// Splits an absolute URL; the failure is libcurl's reason ("Bad scheme", "Port number was not a decimal number").
base::Result<URLParts> ParseURL(const std::string& url);

// The check made before anything is sent: the URL parses, and no segment of
// its path is "." or ".." (which would reach another resource than the one named).
base::Error CheckRequestURL(const std::string& url);

}  // namespace tovak::net
