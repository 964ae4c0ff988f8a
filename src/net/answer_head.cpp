/*
 * Builds the status, version and headers of an HTTP answer from lines fed in the order they
 * arrive. HeadReader::Line treats each one as a status line, a blank line or a header, and a
 * status line throws away what was collected before it. Once a blank line ends a head with status
 * 200 or above, complete_ keeps that head from changing. The free functions look up header values
 * and format the status for display.
 */
#include "net/answer_head.h"

#include <strings.h>

#include <charconv>

namespace tovak::net {
namespace {

// Line ends are stripped only at the back, so a bare "\r\n" becomes empty, which Line takes as the
// end of a head. The result points into the argument's memory and must not outlive it.
std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string HeaderValue(const HeaderList& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    // The sizes are compared first because strncasecmp stops after name.size() characters:
    // "Content" would otherwise match "Content-Type". A header with an empty value looks the same
    // to the caller as a missing one.
    if (n.size() == name.size() && ::strncasecmp(n.data(), name.data(), name.size()) == 0) return v;
  }
  return "";
}

// The net:: is needed: unqualified, the name would find this member, which takes no arguments.
std::string AnswerHead::StatusText() const { return net::StatusText(status, reason); }

void HeadReader::Line(std::string_view raw) {
  if (complete_) return;
  std::string_view line = TrimBlanks(raw);
  if (line.starts_with("HTTP/")) {
    // "HTTP/1.1 404 Not Found", "HTTP/2 404": a new answer starts.
    head_ = AnswerHead{};
    // For "HTTP/1.1 404 Not Found" code_at is 8, the rest is "404 Not Found" and reason_at is 3.
    // For "HTTP/2 404" there is no second blank, so the whole rest is the code and the reason
    // stays empty.
    size_t code_at = line.find(' ');
    head_.http_version = std::string(line.substr(0, code_at));
    if (code_at == std::string_view::npos) return;
    std::string_view rest = line.substr(code_at + 1);
    size_t reason_at = rest.find(' ');
    std::string_view code = rest.substr(0, reason_at);
    // A code that is not a number leaves status at 0, and the blank line after it then does not
    // complete the head.
    std::from_chars(code.data(), code.data() + code.size(), head_.status);
    if (reason_at != std::string_view::npos) head_.reason = std::string(TrimBlanks(rest.substr(reason_at + 1)));
    return;
  }
  if (line.empty()) {
    // A 103 head also ends in a blank line; leaving it incomplete lets the next status line
    // replace it.
    if (head_.status >= 200) complete_ = true;
    return;
  }
  size_t colon = line.find(':');
  // Splits at the first colon only, so "Host: a:8080" keeps "a:8080" as its value. Lines with no
  // colon or no name before it are dropped.
  if (colon != std::string_view::npos && colon > 0) {
    head_.headers.emplace_back(std::string(line.substr(0, colon)), std::string(TrimBlanks(line.substr(colon + 1))));
  }
}

std::string_view StandardReasonPhrase(int code) {
  static constexpr std::pair<int, std::string_view> kPhrases[] = {
      {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"},
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non-Authoritative Information"},
      {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
      {208, "Already Reported"}, {226, "IM Used"},
      {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
      {304, "Not Modified"}, {305, "Use Proxy"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
      {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
      {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
      {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Request Entity Too Large"},
      {414, "Request URI Too Long"}, {415, "Unsupported Media Type"},
      {416, "Requested Range Not Satisfiable"}, {417, "Expectation Failed"}, {418, "I'm a teapot"},
      {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"},
      {424, "Failed Dependency"}, {425, "Too Early"}, {426, "Upgrade Required"},
      {428, "Precondition Required"}, {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
      {510, "Not Extended"}, {511, "Network Authentication Required"},
  };
  for (const auto& [c, phrase] : kPhrases) {
    if (c == code) return phrase;
  }
  // An unknown code such as 299 ends here, and StatusText then gives just "299" without a trailing
  // blank.
  return {};
}

std::string StatusText(int code, std::string_view reason) {
  std::string_view phrase = reason.empty() ? StandardReasonPhrase(code) : reason;
  std::string text = std::to_string(code);
  if (!phrase.empty()) {
    text += ' ';
    text += phrase;
  }
  return text;
}

}  // namespace tovak::net
