// Starting the program's threads, in sandboxes too.
#pragma once

#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace tovak::os {

// Where a seccomp profile refuses clone3(2) with EPERM (older container
// runtimes), the C library cannot start any thread: it falls back to
// clone(2) only when clone3 is missing (ENOSYS). There the process adds a
// filter of its own that answers ENOSYS for clone3 (among filters giving the
// same kind of answer the newest one's counts), so threads start through
// clone(2); where it must, it sets no_new_privs for that. Elsewhere nothing
// changes. Must run before the first thread.
void KeepThreadsStartable();

// Starts a thread running f; one that cannot be started throws
// std::system_error whose text names it: "cannot start the <what> thread:
// <reason>".
template <class F>
std::thread StartThread(const std::string& what, F&& f) {
  try {
    return std::thread(std::forward<F>(f));
  } catch (const std::system_error& e) {
    throw std::system_error(e.code(), "cannot start the " + what + " thread");
  }
}

}  // namespace tovak::os
