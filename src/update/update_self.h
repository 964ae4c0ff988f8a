// The self-update check of every pass: compare the installed program with the
// newest one of the machine's update channel and download it when it differs.
// The agent never replaces its own program; the download is left next to it.
#pragma once

#include <string>

#include "base/error.h"
#include "records/agent_state.h"
#include "update/program_files.h"

namespace tovak::update {

// Channel "beta" when the state names none.
std::string ProgramURL(const records::AgentState& state);
std::string ChecksumURL(const records::AgentState& state);
std::string StatementURL(const records::AgentState& state);
std::string SignatureURL(const records::AgentState& state);

// Downloads the checksum file and, when it differs from the installed
// program's MD5, the new program as tovakagent-updater.bin.new. With a
// signing key installed, the release statement comes first and the
// signature after the program. A release the installer rolled back here, or
// (with a key) one whose statement is for another channel or not newer than
// the installed release, is not downloaded: one log line says why. A new
// program found is no failure; a failure says only that the check did not go through.
// program_md5, when given, receives the installed program's MD5 once the
// check has computed it (the pass hashes the program only here).
base::Error UpdateSelf(const records::AgentState& state, std::string* program_md5 = nullptr);

// Whether a downloaded program waits to be installed: the download is there
// and the checksum file names another program than the installed one. A
// download left behind by a withdrawn release (the checksum is the installed
// program's again) does not wait. program_md5 is the installed program's
// MD5 as the pass computed it (empty when the program cannot be read).
bool UpdateWaiting(const std::string& program_md5);

}  // namespace tovak::update
