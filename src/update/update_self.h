// The self-update check of every pass: compare the installed program with the
// newest one of the machine's update channel and download it when it differs.
// The agent never replaces its own program; the download is left next to it.
#pragma once

#include <string>

#include "base/error.h"
#include "base/json.h"
#include "records/agent_state.h"

namespace tovak::update {

// The published checksum file's content.
struct MD5Check {
  std::string FileName;
  std::string MD5;  // 32 lower-case hex digits
};

// Binds the checksum file's JSON keys to out.
base::json::RecordReader MD5CheckReader(MD5Check* out);

// Channel "beta" when the state names none.
std::string ProgramURL(const records::AgentState& state);
std::string ChecksumURL(const records::AgentState& state);

// /opt/tovakagent/bin/tovakagent-updater.bin and its ".md5" and ".new" siblings.
std::string ProgramPath();
std::string ChecksumPath();
std::string NewProgramPath();

// Downloads the checksum file and, when it differs from the installed
// program's MD5, the new program as tovakagent-updater.bin.new. A new program
// found is no failure; a failure says only that the check did not go through.
base::Error UpdateSelf(const records::AgentState& state);

}  // namespace tovak::update
