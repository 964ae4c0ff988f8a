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
std::string SignatureURL(const records::AgentState& state);

// Downloads the checksum file and, when it differs from the installed
// program's MD5, the new program as tovakagent-updater.bin.new (and its
// signature as tovakagent-updater.bin.sig when a signing key is installed). A new program
// found is no failure; a failure says only that the check did not go through.
// program_md5, when given, receives the installed program's MD5 once the
// check has computed it (the pass hashes the program only here).
base::Error UpdateSelf(const records::AgentState& state, std::string* program_md5 = nullptr);

}  // namespace tovak::update
