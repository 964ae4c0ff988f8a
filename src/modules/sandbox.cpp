#include "modules/sandbox.h"

#include <chrono>
#include <exception>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "base/abort.h"
#include "base/outcomes.h"
#include "log/agent_log.h"
#include "os/host.h"
#include "os/threads.h"

namespace tovak::modules {
namespace {

using namespace std::chrono_literals;

constexpr auto kDeadline = 360s;

constexpr char kAbnormalEnd[] = "panic! Check logs on machine";

// The warning for a failure that unwound a module's task, chosen by what it carries.
std::string PanicMessage(const std::string& name, std::exception_ptr failure) {
  std::string head = "Panic detected in submodule " + name + ". ";
  try {
    std::rethrow_exception(failure);
  } catch (const base::SafetyAbort& abort) {
    return head + "Error message: " + abort.text();
  } catch (const std::string& text) {
    return head + "Error message: " + text;
  } catch (const char* text) {
    return head + "Error message: " + text;
  } catch (std::string_view text) {
    return head + "Error message: " + std::string(text);
  } catch (const std::exception& error) {
    return head + "Error: " + error.what();
  } catch (...) {
    return head + "Check logs";
  }
}

// Stops a failure that unwound the module: it is logged, never rethrown.
void Recover(const Submodule& module, std::exception_ptr failure) noexcept {
  try {
    std::string name = module.ModuleName();
    log::Log(log::Level::kWarning, PanicMessage(name, failure), name);
  } catch (...) {
    // Nothing may leave a module task; a failing warning is lost.
  }
}

}  // namespace

void moduleRunner(std::shared_ptr<CallMailbox> queue, BoundOperation operation, std::shared_ptr<Submodule> module,
                  std::shared_ptr<std::latch> counter, SubmoduleConfig config) {
  std::exception_ptr failure;
  try {
    ModuleResult result = operation(config);
    if (result.err && result.exitCode == base::kModuleOk) result.exitCode = base::kModuleFailed;
    queue->PutResult(std::move(result));
  } catch (...) {
    failure = std::current_exception();
  }
  // The caller may return, and the pass go on, before the warning is written.
  counter->count_down();
  if (failure) Recover(*module, failure);
}

void waitGroupWatcher(std::shared_ptr<std::latch> counter, std::shared_ptr<CallMailbox> signal) {
  counter->wait();
  signal->RaiseCompletion();
}

ModuleResult RunModuleSandboxed(BoundOperation operation, std::shared_ptr<Submodule> module, SubmoduleConfig config) {
  std::string name = module->ModuleName();
  log::Timed timed("RunModuleSandboxed " + name);

  auto mailbox = std::make_shared<CallMailbox>();
  auto deadline = std::chrono::steady_clock::now() + os::Scaled(kDeadline);
  auto counter = std::make_shared<std::latch>(1);

  // Both tasks are left to run on their own: only they and the mailbox know
  // about each other, so an abandoned call needs nothing from this frame.
  // A task that cannot be started ends the call with the failure naming it.
  try {
    os::StartThread("submodule " + name + " watcher", [counter, mailbox] { waitGroupWatcher(counter, mailbox); })
        .detach();
  } catch (const std::system_error& e) {
    return {base::Error(e.what()), base::kModuleAbnormalEnd};
  }
  try {
    os::StartThread("submodule " + name,
                    [mailbox, operation = std::move(operation), module, counter, config = std::move(config)]() mutable {
                      moduleRunner(mailbox, std::move(operation), module, counter, std::move(config));
                    })
        .detach();
  } catch (const std::system_error& e) {
    counter->count_down();  // releases the watcher
    return {base::Error(e.what()), base::kModuleAbnormalEnd};
  }

  CallMailbox::Outcome outcome = mailbox->WaitFirst(deadline);
  if (outcome.result) return std::move(*outcome.result);
  if (outcome.completed) return {base::Error(kAbnormalEnd), base::kModuleAbnormalEnd};
  return {base::Error("Module " + name + " execution timeout"), base::kModuleDeadlinePassed};
}

}  // namespace tovak::modules
