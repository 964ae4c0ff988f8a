#include "unit/modules/module_fixture.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "builtin/module_table.h"
#include "builtin/nsclient/nsclient_log.h"
#include "builtin/system_monitor/monitor_log.h"
#include "log/agent_log.h"
#include "os/host.h"

namespace tovak::testing {

// Shared by the record and its hook. Entries are only ever appended, so an index taken by Mark
// stays valid.
struct AgentLogRecord::State {
  mutable std::mutex mu;
  mutable std::condition_variable changed;
  std::vector<LoggedEntry> entries;
};

namespace {

class RecordingHook : public log::Hook {
 public:
  explicit RecordingHook(std::shared_ptr<AgentLogRecord::State> state) : state_(std::move(state)) {}
  // Severities count upwards from the gravest, so this takes info and everything more serious.
  bool Handles(log::Severity s) const override { return s <= log::Severity::kInfo; }
  base::Error Fire(const log::Entry& entry) override {
    LoggedEntry e{log::SeverityName(entry.severity), entry.message, entry.fields.value("agent_module", ""), ""};
    // The check comes first because indexing a const JSON object needs the key to exist.
    if (entry.fields.contains("agent_state")) e.machine_id = entry.fields["agent_state"].value("MachineID", "");
    {
      std::lock_guard lock(state_->mu);
      state_->entries.push_back(std::move(e));
    }
    // Notified after the lock is released, so a woken waiter can take the mutex at once.
    state_->changed.notify_all();
    return base::Error();
  }

 private:
  std::shared_ptr<AgentLogRecord::State> state_;
};

struct ModuleLogPaths {
  std::string system_monitor;
  std::string nsclient;
};

// The module logs are process-wide, like in the program: set up once, under
// the root the test environment chose.
const ModuleLogPaths& ModuleLogs() {
  static const ModuleLogPaths paths = [] {
    EXPECT_FALSE(builtin::system_monitor::SetupLog());
    EXPECT_FALSE(builtin::nsclient::SetupLog());
    return ModuleLogPaths{os::HostPath("/Applications/tovakagent/log/system-monitor.log"),
                          os::HostPath("/opt/tovakagent/etc/nsclient/nsclient.log")};
  }();
  return paths;
}

size_t FileSize(const std::string& path) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  // A log that does not exist yet counts as 0 bytes, so a reader made before it appears sees it
  // from the start.
  return ec ? 0 : static_cast<size_t>(size);
}

}  // namespace

AgentLogRecord::AgentLogRecord() : state_(std::make_shared<State>()) {
  log::AgentLogger().AddHook(std::make_shared<RecordingHook>(state_));
}

AgentLogRecord& AgentLogRecord::Get() {
  static AgentLogRecord* record = new AgentLogRecord();  // outlives late module tasks
  return *record;
}

size_t AgentLogRecord::Mark() const {
  std::lock_guard lock(state_->mu);
  return state_->entries.size();
}

std::vector<LoggedEntry> AgentLogRecord::Since(size_t mark) const {
  std::lock_guard lock(state_->mu);
  // Returns a copy, which the caller can read while other tasks keep logging. The mark must come
  // from Mark, or it could lie past the end.
  return std::vector<LoggedEntry>(state_->entries.begin() + static_cast<std::ptrdiff_t>(mark), state_->entries.end());
}

bool AgentLogRecord::WaitFor(size_t mark, const std::function<bool(const LoggedEntry&)>& match) const {
  std::unique_lock lock(state_->mu);
  // The condition is tested before the first sleep, so an entry recorded earlier is found at once.
  // match runs with the mutex held and must not call Mark or Since, which would lock it again.
  return state_->changed.wait_for(lock, std::chrono::minutes(1), [&] {
    for (size_t i = mark; i < state_->entries.size(); ++i) {
      if (match(state_->entries[i])) return true;
    }
    return false;
  });
}

// start_ is measured from path_, not from the moved-from parameter; this relies on path_ being
// declared first.
ModuleLogReader::ModuleLogReader(std::string path) : path_(std::move(path)), start_(FileSize(path_)) {}

std::vector<nlohmann::json> ModuleLogReader::NewLines() const {
  std::vector<nlohmann::json> lines;
  std::ifstream in(path_);
  in.seekg(static_cast<std::streamoff>(start_));
  // Each call starts again from start_, so earlier lines are returned again. A line that is not
  // JSON makes parse throw.
  for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
  return lines;
}

std::string SystemMonitorLogPath() { return ModuleLogs().system_monitor; }
std::string NSClientLogPath() { return ModuleLogs().nsclient; }

// The module logs are set up before the root moves, under the program's own.
void ModuleHostTest::SetUp() {
  builtin::RegisterModules();
  ModuleLogs();
  log_mark_ = AgentLogRecord::Get().Mark();
  root_.emplace();
}

void ModuleHostTest::TearDown() {
  // Undone in the reverse order of setup: trust first, then the root.
  trust_.reset();
  root_.reset();
}

void ModuleHostTest::InstallMachineCert(const FakeBackend& backend, const std::string& cn) {
  std::filesystem::create_directories(Host("/opt/tovakagent/etc"));
  MachineCertOptions options;
  options.cn = cn;
  options.with_chain = true;
  backend.MakeMachineCert(Host("/opt/tovakagent/etc/agent.pem"), Host("/opt/tovakagent/etc/agent.key"), options);
  TrustBackend(backend);
}

void ModuleHostTest::TrustBackend(const FakeBackend& backend) {
  // A second call first drops the former setting, then makes the new one.
  trust_.emplace("SSL_CERT_FILE", backend.ca_file());
}

}  // namespace tovak::testing
