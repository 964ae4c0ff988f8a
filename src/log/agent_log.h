// The agent log: one JSON line per entry, carrying the pass's identity
// (execution UUID and start), the agent version, the module and the state.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "core/agent_state.h"
#include "log/logger.h"

namespace tovak::log {

// Start-up: fixes the execution start and UUID, creates the log directory and
// the logger for the program started as program_path. A failure here ends
// the process (status 2) before anything is logged.
base::Error SetupAgentLog(const std::string& program_path);

base::TimePoint ExecutionStart();
const std::string& ExecutionUUID();
Logger& AgentLogger();

// The program's levels: 0 error entry then the safety abort, 2 error,
// 3 warning, 4 info; 1 and 5 or more write nothing.
void Log(int level, const std::string& message, const std::string& module, const core::AgentState& state);

// "<name> took <elapsed>" at trace severity.
void TimeTrack(base::TimePoint start, const std::string& name);

// Times an operation: "<name> starting" now, TimeTrack on every way out.
class Timed {
 public:
  explicit Timed(std::string name);
  ~Timed();
  Timed(const Timed&) = delete;
  Timed& operator=(const Timed&) = delete;

 private:
  std::string name_;
  base::TimePoint start_;
};

// Error tracking sends from a background task; it installs its flush here so
// the ways out of the process can wait for pending events up to a limit.
using FlushHook = std::function<void(std::chrono::nanoseconds limit)>;
void SetErrorTrackingFlush(FlushHook hook);
void FlushErrorTracking(std::chrono::nanoseconds limit);

// Registers a logger whose background work must finish before the process exits.
void RegisterForFlush(Logger* logger);
// Finishes every registered logger's rotation work (compression) before exit.
void FlushAll();

}  // namespace tovak::log
