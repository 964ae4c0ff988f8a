#include "base/console.h"

#include <cerrno>
#include <unistd.h>

namespace tovak::base {
namespace {

void WriteAll(int fd, const std::string& text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // write may accept only part of the text; the loop goes on with the rest.
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

void WriteStdout(const std::string& text) { WriteAll(STDOUT_FILENO, text); }
void WriteStderr(const std::string& text) { WriteAll(STDERR_FILENO, text); }

void AwaitLine() {
  char c = 0;
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') return;
  }
}

}  // namespace tovak::base
