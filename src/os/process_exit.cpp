#include "os/process_exit.h"

#include <unistd.h>
#include <mutex>
#include <utility>
#include <vector>

namespace tovak::os {
namespace {

// Never freed: an abandoned task may still register while the process ends.
std::mutex& ExitWorkMutex() {
  static auto* mu = new std::mutex;
  return *mu;
}
std::vector<std::function<void()>>& ExitWork() {
  static auto* work = new std::vector<std::function<void()>>;
  return *work;
}

}  // namespace

void AtProcessExit(std::function<void()> work) {
  std::lock_guard lock(ExitWorkMutex());
  ExitWork().push_back(std::move(work));
}

void ExitProcess(int status) {
  std::vector<std::function<void()>> work;
  {
    std::lock_guard lock(ExitWorkMutex());
    work = ExitWork();
  }
  for (const auto& step : work) step();
  ::_exit(status);
}

}  // namespace tovak::os
