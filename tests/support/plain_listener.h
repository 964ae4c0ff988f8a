// A plain-HTTP listener on 127.0.0.1 that never answers: a test points a
// redirect at it and then asks whether any connection reached it.
#pragma once

#include <string>

namespace tovak::testing {

class PlainListener {
 public:
  PlainListener();
  ~PlainListener();
  PlainListener(const PlainListener&) = delete;
  PlainListener& operator=(const PlainListener&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // True when a connection is waiting (the kernel completes the handshake without accept).
  bool Connected() const;

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace tovak::testing
