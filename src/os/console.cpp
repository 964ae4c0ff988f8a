/*
 * Each write asks whether its descriptor is the journal, prefixes the lines if so, and hands the
 * result to a loop around write(2). Standard output and standard error keep their first answer in
 * function-local statics, so a later change to JOURNAL_STREAM or a redirection goes unnoticed
 * there; WriteLines asks again on each call. Write failures are not reported to callers.
 */
#include "os/console.h"

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

namespace tovak::os {
namespace {

void WriteAll(int fd, const std::string& text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    // write may take only part of the text, so the loop resumes after the bytes accepted.
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// The descriptors of one process do not move between streams: asked once.
bool StdoutIsJournal() {
  static const bool journal = IsJournalStream(STDOUT_FILENO);
  return journal;
}

bool StderrIsJournal() {
  static const bool journal = IsJournalStream(STDERR_FILENO);
  return journal;
}

void WriteMarked(int fd, bool journal, const std::string& text, Priority priority) {
  WriteAll(fd, journal ? WithPriority(text, priority) : text);
}

}  // namespace

bool IsJournalStream(int fd) {
  const char* named = std::getenv("JOURNAL_STREAM");
  if (named == nullptr) return false;
  uintmax_t device = 0;
  uintmax_t inode = 0;
  int used = 0;
  // %n is not counted in the result, hence 2; it stores where parsing stopped, so "8:123x" leaves
  // used at 5, on the 'x', and is refused.
  if (std::sscanf(named, "%" SCNuMAX ":%" SCNuMAX "%n", &device, &inode, &used) != 2 || named[used] != '\0') {
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  return static_cast<uintmax_t>(st.st_dev) == device && static_cast<uintmax_t>(st.st_ino) == inode;
}

std::string WithPriority(std::string_view text, Priority priority) {
  // Priorities are single digits, 0 to 7.
  const char prefix[] = {'<', static_cast<char>('0' + static_cast<int>(priority)), '>'};
  std::string out;
  out.reserve(text.size() + sizeof prefix);
  bool line_start = true;
  for (char c : text) {
    // The prefix waits for a line's first character: "a\nb\n" at kError becomes "<3>a\n<3>b\n",
    // with no prefix after the last newline, and empty text stays empty.
    if (line_start) out.append(prefix, sizeof prefix);
    out += c;
    line_start = c == '\n';
  }
  return out;
}

void WriteLines(int fd, const std::string& text, Priority priority) {
  WriteMarked(fd, IsJournalStream(fd), text, priority);
}

void WriteStdout(const std::string& text, Priority priority) {
  WriteMarked(STDOUT_FILENO, StdoutIsJournal(), text, priority);
}

void WriteStderr(const std::string& text, Priority priority) {
  WriteMarked(STDERR_FILENO, StderrIsJournal(), text, priority);
}

void AwaitLine() {
  char c = 0;
  for (;;) {
    // Reading one byte at a time leaves input after the newline for the next reader.
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') return;
  }
}

}  // namespace tovak::os
