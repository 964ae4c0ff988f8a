/*
 * Splits a URL with libcurl's own parser and refuses request paths that contain dot segments.
 * CheckRequestURL builds on ParseURL, so a URL that does not parse fails before its path is looked
 * at.
 */
#include "net/url.h"

#include <memory>

#include <curl/curl.h>

namespace tovak::net {
namespace {

struct URLFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// One part, or "" when the URL has none.
std::string Part(CURLU* u, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(u, part, &text, 0) != CURLUE_OK || text == nullptr) return "";
  // libcurl allocates the text, so it is copied before curl_free releases it.
  std::string value(text);
  curl_free(text);
  return value;
}

}  // namespace

base::Result<URLParts> ParseURL(const std::string& url) {
  std::unique_ptr<CURLU, URLFree> u(curl_url());
  if (!u) return base::Error("cannot set up the URL parser");
  // Kept as written: dot segments are refused, not silently resolved.
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_PATH_AS_IS);
  if (rc != CURLUE_OK) return base::Error(curl_url_strerror(rc));
  URLParts parts{Part(u.get(), CURLUPART_SCHEME), Part(u.get(), CURLUPART_USER),  Part(u.get(), CURLUPART_PASSWORD),
                 Part(u.get(), CURLUPART_HOST),   Part(u.get(), CURLUPART_PORT),  Part(u.get(), CURLUPART_PATH),
                 Part(u.get(), CURLUPART_QUERY),  Part(u.get(), CURLUPART_FRAGMENT)};
  return parts;
}

base::Error CheckRequestURL(const std::string& url) {
  auto parsed = ParseURL(url);
  if (parsed.error) return parsed.error;
  const std::string& path = parsed.value.path;
  // Walks the path slash by slash: "/a/.." gives "", "a" and "..", and the last is refused.
  // Without a further slash, end is the size and start moves past it, which ends the loop.
  for (size_t start = 0; start <= path.size();) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string_view segment(path.data() + start, end - start);
    if (segment == "." || segment == "..") {
      return base::Error("the path segment \"" + std::string(segment) + "\" would leave its place in the path");
    }
    start = end + 1;
  }
  return base::Error();
}

}  // namespace tovak::net
