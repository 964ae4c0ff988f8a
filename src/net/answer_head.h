// The status line and headers of an answer, read line by line as they arrive.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovak::net {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The first value of a header, by name without regard to case; "" when absent.
std::string HeaderValue(const HeaderList& headers, std::string_view name);

struct AnswerHead {
  int status = 0;
  std::string reason;        // the answer's own reason phrase; HTTP/2 has none
  std::string http_version;  // "HTTP/1.1", "HTTP/2"
  HeaderList headers;

  std::string Header(std::string_view name) const { return HeaderValue(headers, name); }
  // "404 Not Found", see StatusText.
  std::string StatusText() const;
};

// Collects the head of the latest answer of a transfer: a status line starts
// a new answer (interim 1xx answers and proxies' answers come first), the
// blank line ends it. Lines after the final head (trailers) are ignored.
class HeadReader {
 public:
  // One header line as libcurl hands it over, line end included.
  void Line(std::string_view line);
  // True once the blank line of a head that is not an interim (1xx) one has come.
  bool complete() const { return complete_; }
  const AnswerHead& head() const { return head_; }
  AnswerHead TakeHead() { return std::move(head_); }

 private:
  AnswerHead head_;
  bool complete_ = false;
};

// The standard reason phrase of a status code ("Not Found"), or "" when unknown.
std::string_view StandardReasonPhrase(int code);

// "404 Not Found": the code and the answer's own reason phrase, or the
// standard phrase when the answer gave none (HTTP/2 never does).
std::string StatusText(int code, std::string_view reason);

}  // namespace tovak::net
