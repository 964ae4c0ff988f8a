// Shared by the module tests: a record of agent log entries that works across
// tasks, the module logs set up once per process, and a fixture that gives
// each test a fresh host root with a trusted fake backend.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "os/test_seams.h"
#include "support/fake_backend.h"
#include "support/fresh_root.h"
#include "support/temp_dir.h"

namespace tovak::testing {

struct LoggedEntry {
  std::string level;  // "error", "warning", "info"
  std::string message;
  std::string module;      // "agent_module"
  std::string machine_id;  // of "agent_state"
};

// Every agent log entry from info up, from any task, in order.
class AgentLogRecord {
 public:
  // The one record of the process; installs its hook on first use.
  static AgentLogRecord& Get();

  size_t Mark() const;
  std::vector<LoggedEntry> Since(size_t mark) const;
  // Waits until an entry after mark matches. A module task may log after the
  // sandbox returned; the wait gives up (false) only after a minute.
  bool WaitFor(size_t mark, const std::function<bool(const LoggedEntry&)>& match) const;

  struct State;

 private:
  AgentLogRecord();
  std::shared_ptr<State> state_;
};

// Lines appended to a module log file since the reader was made.
class ModuleLogReader {
 public:
  explicit ModuleLogReader(std::string path);
  std::vector<nlohmann::json> NewLines() const;

 private:
  std::string path_;
  size_t start_;
};

// Module log files of this test process (set up once, under the first root).
std::string SystemMonitorLogPath();
std::string NSClientLogPath();

// A fresh TOVAK_TEST_ROOT for the test; the process's own root and trust
// come back afterwards.
class ModuleHostTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A path under this test's root.
  std::string Host(const std::string& absolute) const { return root_->Join(absolute); }
  // agent.pem (with its chain) and agent.key signed by the backend's CA, and the backend trusted.
  void InstallMachineCert(const FakeBackend& backend, const std::string& cn = "12345");
  void TrustBackend(const FakeBackend& backend);

  size_t log_mark_ = 0;

 private:
  std::optional<FreshRoot> root_;
  std::optional<os::ScopedTestSeam> trust_;
};

}  // namespace tovak::testing
