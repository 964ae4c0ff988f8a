// The agent log: one JSON line per entry, carrying the pass's identity
// (execution UUID and start), the agent version, the module and the machine
// state in force.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/error.h"
#include "log/logger.h"
#include "os/clock.h"
#include "records/agent_state.h"

namespace tovak::log {

// Start-up: fixes the execution start and UUID, creates the log directory and
// the logger for the program started as program_path. A failure here ends
// the process (status 2) before anything is logged.
base::Error SetupAgentLog(const std::string& program_path);

os::TimePoint ExecutionStart();
const std::string& ExecutionUUID();
Logger& AgentLogger();

// The module name of the agent's own entries and report line.
inline constexpr char kCoreModule[] = "tovakagent-core";

// The levels of the agent log's entries.
enum class Level { kError, kWarning, kInfo };

// The machine state every entry carries as "agent_state", as a scoped log
// context: the run cycle, which owns the working state, puts it in force for
// the pass and again after each change, so the functions it calls log
// without being handed the state. Entries outside any scope carry the empty
// state. One context for the process (module tasks log from their own
// threads); scopes nest, and the innermost one is in force.
class StateScope {
 public:
  explicit StateScope(const records::AgentState& state);
  // The state in force before this scope comes back.
  ~StateScope();
  StateScope(const StateScope&) = delete;
  StateScope& operator=(const StateScope&) = delete;

  // The working state changed: later entries carry the new one.
  void Update(const records::AgentState& state);

 private:
  records::AgentState previous_;
};

// The state entries carry now.
records::AgentState LoggedState();

// Writes one entry with the pass's identity, the module and the state in force.
void Log(Level level, const std::string& message, const std::string& module);

// Writes an error entry, then raises the safety abort (base::SafetyAbort)
// with the message.
[[noreturn]] void LogAndAbort(const std::string& message, const std::string& module);

// "<name> took <elapsed>" at trace severity.
void TimeTrack(os::TimePoint start, const std::string& name);

// Times an operation: "<name> starting" now, TimeTrack on every way out.
class Timed {
 public:
  explicit Timed(std::string name);
  ~Timed();
  Timed(const Timed&) = delete;
  Timed& operator=(const Timed&) = delete;

 private:
  std::string name_;
  os::TimePoint start_;
};

// Error tracking sends from a background task; it installs its flush here so
// the ways out of the process can wait for pending events up to a limit.
using FlushHook = std::function<void(std::chrono::nanoseconds limit)>;
void SetErrorTrackingFlush(FlushHook hook);
void FlushErrorTracking(std::chrono::nanoseconds limit);

// Registers a logger whose rotation work (compression) must finish before
// the process exits (os::ExitProcess).
void RegisterForFlush(Logger* logger);

}  // namespace tovak::log
