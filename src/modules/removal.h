// Full removal of a machine the backend no longer wants: every module
// uninstalled, the agent's systemd units and installation directory deleted,
// the process ended.
#pragma once

#include "base/error.h"
#include "records/agent_state.h"

namespace tovak::modules {

// Uninstalls every known module, tells error tracking, removes the agent and
// ends the process with status 0, without the run cycle's final handler.
[[noreturn]] void UninstallAll(const records::AgentState& state);

// Disables the timer, deletes both unit files, reloads systemd, clears failed
// units and deletes the installation directory, in that order. The first
// failing step ends it with its error; a unit file that is already gone is
// logged as a warning and counts as deleted. A real installation directory is
// deleted whole; behind one that is a link only the files the agent and its
// modules write, by exact name, and the directories that left empty.
// What cannot be deleted is ignored.
base::Error AgentSelfDestruction(const records::AgentState& state);

}  // namespace tovak::modules
