// Control of the host's td-agent collector (a systemd service). The
// operations that change the host abort the calling task through the module
// log's panic level on every failure; the sandbox catches that.
#pragma once

#include <string>

namespace tovak::builtin::marvolin_agent {

// The installed collector configuration (a host path).
std::string InstalledConfPath();

// True when "td-agent --dry-run" accepts the file quietly.
bool testNewConfiguration(const std::string& path, const std::string& id);

// Validates the file at path, moves it over the installed configuration and
// restarts the collector (killing it once if a restart fails). Returns only
// on success.
void TestAndReload(const std::string& path, const std::string& id);

// Enables and starts the collector service. Returns only on success.
void StartTreasure(const std::string& id);

}  // namespace tovak::builtin::marvolin_agent
