#include "modules/passes.h"

#include <algorithm>
#include <string>

#include "base/text.h"
#include "log/agent_log.h"
#include "modules/registry.h"
#include "modules/sandbox.h"
#include "os/clock.h"

namespace tovak::modules {
namespace {

struct PassKind {
  const char* label;        // timing label, also "<label> starting"
  const char* run_message;  // per-entry info line, followed by the name
  BoundOperation (*bind)(std::shared_ptr<Submodule>);
  const char* type;  // report line type
};

constexpr PassKind kInstall{"RunModules", "Run ENABLED module: ", &BindModuleInit, "I"};
constexpr PassKind kUninstall{"RunUninstallModules", "Run DISABLED module: ", &BindModuleUninstall, "U"};

std::vector<records::SubmoduleResult> RunPass(const PassKind& kind, const std::vector<backend::AgentModule>& entries,
                                           const records::AgentState& state) {
  log::Timed timed(kind.label);
  std::vector<records::SubmoduleResult> lines;
  for (const backend::AgentModule& entry : entries) {
    log::Log(log::Level::kInfo, kind.run_message + entry.ModuleName, log::kCoreModule);
    int64_t start = os::UnixMillis(os::Clock::now());

    auto [module, lookup_err] = SubmoduleChooser(entry.ModuleName);
    if (lookup_err) {
      log::Log(log::Level::kWarning, "Error trying to call undefined module: " + entry.ModuleName, log::kCoreModule);
      continue;
    }
    auto [err, exit_code] = RunModuleSandboxed(kind.bind(module), module, {entry.ConfigURL, state});
    if (err) {
      std::string name = module->ModuleName();
      log::Log(log::Level::kWarning, "An error occurred during the " + name + " module run: " + err.text(), name);
    }

    int64_t end = os::UnixMillis(os::Clock::now());
    lines.push_back({.Submodule = entry.ModuleName,
                     .Duration = end - start,
                     .ExitCode = exit_code,
                     .Type = kind.type,
                     .ErrMessage = err ? base::CutBytes(err.text(), records::kReportTextLimit) : std::string()});
  }
  return lines;
}

// Trace line and timing under different names, as the full-removal list logs them.
class TracedScope {
 public:
  TracedScope(const std::string& starting_line, std::string label)
      : label_(std::move(label)), start_(os::Clock::now()) {
    log::Logger& logger = log::AgentLogger();
    if (logger.Enabled(log::Severity::kTrace)) logger.Write(log::Severity::kTrace, starting_line);
  }
  ~TracedScope() { log::TimeTrack(start_, label_); }
  TracedScope(const TracedScope&) = delete;
  TracedScope& operator=(const TracedScope&) = delete;

 private:
  std::string label_;
  os::TimePoint start_;
};

}  // namespace

std::vector<records::SubmoduleResult> RunModules(const std::vector<backend::AgentModule>& active,
                                              const records::AgentState& state) {
  return RunPass(kInstall, active, state);
}

std::vector<records::SubmoduleResult> RunUninstallModules(const std::vector<backend::AgentModule>& modules,
                                                       const records::AgentState& state) {
  return RunPass(kUninstall, modules, state);
}

std::vector<backend::AgentModule> RetriveUninstallModules(const std::vector<backend::AgentModule>& active) {
  log::Timed timed("RetriveUninstallModules");
  std::vector<backend::AgentModule> disabled;
  for (const std::string& name : KnownModules()) {
    // The comparison is case-sensitive: an active entry "PMD" does not keep "pmd" off the list.
    // With pmd and winrm active the other four names are returned, and with no active entry all
    // six.
    bool is_active = std::any_of(active.begin(), active.end(),
                                 [&](const backend::AgentModule& entry) { return entry.ModuleName == name; });
    if (!is_active) disabled.push_back({.ModuleName = name, .Description = "Module disabled", .ConfigURL = ""});
  }
  return disabled;
}

std::vector<backend::AgentModule> RetriveAllModules() {
  // Has to be a named variable: an unnamed temporary would be destroyed at the end of this line
  // and time nothing.
  TracedScope traced("RetriveUninstallModules RetriveAllModules", "RetriveAllModules");
  std::vector<backend::AgentModule> all;
  for (const std::string& name : KnownModules()) all.push_back({.ModuleName = name});
  return all;
}

}  // namespace tovak::modules
