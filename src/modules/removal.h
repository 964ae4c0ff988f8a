// Full removal of a machine the backend no longer wants: every module
// uninstalled, the agent's systemd units and installation directory deleted.
#pragma once

#include "base/error.h"
#include "records/agent_state.h"

namespace tovak::modules {

// Uninstalls every known module, tells error tracking, removes the agent and
// waits for error tracking's pending events. The pass ends there: nothing of
// it is left to summarise or report, so the run cycle ends with status 0
// without its final handler.
void UninstallAll(const records::AgentState& state);

// Disables the timer, deletes both unit files, reloads systemd, clears failed
// units and deletes the installation directory, in that order. The first
// failing step ends it with its error; a unit file that is already gone is
// logged as a warning and counts as deleted. A real installation directory is
// deleted whole; behind one that is a link root made, or behind such a link at
// one of its own directories (etc/, bin/, log/ and those below etc/), only
// the files the agent and its modules write, by exact name, and the
// directories that left empty; behind a second link nothing. Every path
// component is opened without following a link. Then the system monitor's
// log, by name, and its directories when empty. What cannot be deleted is
// ignored.
base::Error AgentSelfDestruction();

}  // namespace tovak::modules
