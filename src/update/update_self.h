// The self-update check of every pass: compare the installed program with the
// newest one of the machine's update channel and download it when it differs.
// The agent never replaces its own program; the download is left next to it.
#pragma once

#include <string>
#include <utility>

#include "base/error.h"
#include "records/agent_state.h"
#include "update/program_files.h"

namespace tovak::update {

// The files of a channel (as ChannelOf names it) on the update endpoint.
std::string ProgramURL(const std::string& channel);
std::string ChecksumURL(const std::string& channel);
std::string StatementURL(const std::string& channel);
std::string SignatureURL(const std::string& channel);
std::string CompressedURL(const std::string& channel);

// What one update check found, for the pass's summary.
struct UpdateCheck {
  // The check did not go through; what it found before still holds.
  base::Error error;
  // The installed program's MD5 once the check had it: the recorded one while
  // it still names the program, else a fresh hash (see program_digest.h);
  // empty when the program cannot be read.
  std::string program_md5;
  // The channel's program, as its checksum file names it; empty when none was read.
  std::string published_md5;
  // The channel's program was downloaded as tovakagent-updater.bin.new.
  bool downloaded = false;
  // Why the channel's program is refused here (it is not downloaded again
  // while the channel publishes it), or why it waits for its rollout share.
  std::string refused;
  std::string waiting;

  UpdateCheck& Failed(base::Error err) {
    error = std::move(err);
    return *this;
  }
};

// Downloads the checksum file and, when it differs from the installed
// program's MD5, the new program as tovakagent-updater.bin.new, never more
// than kProgramFileLimit. With a signing key installed, the release
// statement and its signature come first: the program is downloaded only
// for a verified statement of this machine's channel, newer than the
// installed release, whose rollout share includes this machine, and then as
// its compressed copy when the statement names one. A program the installer
// refused here is not downloaded again while the channel publishes it
// (except a damaged download, fetched again a few times). A compressed copy
// that was not the stated one is remembered and fetched again the same
// way; while it is held back the program itself is downloaded. Each of
// these says why in one log line. A new program found is no failure; a failure says
// only that the check did not go through.
UpdateCheck UpdateSelf(const records::AgentState& state);

// Whether a downloaded program waits to be installed after this check: the
// download is there, neither refused nor waiting for its share, and the
// channel names another program than the installed one, so a download left
// behind by a withdrawn release does not wait. Without a checksum read (the
// check did not get that far, or never ran) a download there waits.
bool UpdatePending(const UpdateCheck& check);

}  // namespace tovak::update
