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
std::string CompressedURL(const records::AgentState& state);

// Downloads the checksum file and, when it differs from the installed
// program's MD5, the new program as tovakagent-updater.bin.new, never more
// than kProgramFileLimit. With a signing key installed, the release
// statement and its signature come first: the program is downloaded only
// for a verified statement of this machine's channel, newer than the
// installed release, whose rollout share includes this machine, and then as
// its compressed copy when the statement names one. A program the installer
// refused here is not downloaded again while the channel publishes it
// (except a damaged download, fetched again a few times). Each of these says
// why in one log line. A new program found is no failure; a failure says
// only that the check did not go through.
// program_md5, when given, receives the installed program's MD5 once the
// check has it (the recorded one while it still names the program, else a
// fresh hash; see program_digest.h).
base::Error UpdateSelf(const records::AgentState& state, std::string* program_md5 = nullptr);

// What the last check of this process found besides a download: why the
// channel's program is refused here, or why it waits for its rollout.
struct CheckNote {
  std::string refused;
  std::string waiting;
};
CheckNote LastCheckNote();

// Whether a downloaded program waits to be installed: the download is there
// and the checksum file names another program than the installed one. A
// download left behind by a withdrawn release (the checksum is the installed
// program's again) does not wait. program_md5 is the installed program's
// MD5 as the pass computed it (empty when the program cannot be read).
bool UpdateWaiting(const std::string& program_md5);

}  // namespace tovak::update
