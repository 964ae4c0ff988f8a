// The program files of the self-update, shared by the agent that downloads a
// newer program and the installer that puts it in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "records/agent_state.h"

namespace tovak::update {

// The published checksum file's content.
struct MD5Check {
  std::string FileName;
  std::string MD5;  // 32 lower-case hex digits
};

// The checksum file is a short JSON object; anything larger is not one.
constexpr size_t kChecksumFileLimit = 4096;
// The signature file is one line of base64 (88 characters and a line end).
constexpr size_t kSignatureFileLimit = 1024;
// No agent program comes near this; a larger download is not one.
constexpr size_t kProgramFileLimit = size_t{256} << 20;

// Decodes the checksum file's JSON text.
base::Error DecodeMD5Check(std::string_view text, MD5Check* out);

// The release statement, tovakagent-updater.bin.release: what a signature
// signs when a signing key is installed, so that a channel cannot serve an
// older release or another channel's. A JSON object such as
//   {"Channel":"beta","Release":12,"SHA256":"<64 lower-case hex digits>"}
// optionally with "GzipSize" and "GzipSHA256" (the compressed copy
// tovakagent-updater.bin.gz: its bytes and SHA-256) and "Rollout" (the share
// of the channel's machines that take the release, 1 to 100).
// The signature file holds the signature of its exact bytes.
struct ReleaseStatement {
  std::string Channel;
  int64_t Release = 0;  // grows with every release of a channel
  std::string SHA256;   // of the program
  int64_t GzipSize = 0;  // 0: no compressed copy
  std::string GzipSHA256;
  int64_t Rollout = 100;  // percent of the channel's machines

  bool HasCompressedCopy() const { return GzipSize > 0; }
};
constexpr size_t kStatementFileLimit = 1024;

// Decodes a statement; Channel, Release and SHA256 are required, GzipSize
// and GzipSHA256 go together, and Rollout is a whole number from 1 to 100
// (absent: 100).
base::Result<ReleaseStatement> DecodeReleaseStatement(std::string_view text);

// Whether this machine is among the statement's rollout share: a stable hash
// of the machine id and the release number (the first 8 bytes of the SHA-256
// of "<machine id>:<release>", big-endian, mod 100) is below Rollout. The
// same machine answers the same for a release whatever the share, so raising
// the share only ever adds machines.
int RolloutBucket(const std::string& machine_id, int64_t release);
bool InRollout(const ReleaseStatement& statement, const std::string& machine_id);
// None when the machine is in the share; else the line that says it waits.
base::Error CheckRollout(const ReleaseStatement& statement, const std::string& machine_id);

// Why a statement is no release for this machine: it names another channel,
// or a release number not higher than the installed one.
base::Error CheckStatement(const ReleaseStatement& statement, const std::string& channel, int64_t installed_release);

// The machine's update channel: the state's, "beta" when it names none.
std::string ChannelOf(const records::AgentState& state);

// /opt/tovakagent/bin/tovakagent-updater.bin and its ".md5", ".release",
// ".sig", ".new" and ".old" siblings; the compressed copy's name on a channel.
std::string ProgramPath();
std::string ChecksumPath();
std::string StatementPath();
std::string SignaturePath();
std::string NewProgramPath();
std::string OldProgramPath();
inline constexpr char kCompressedSuffix[] = ".gz";

// /opt/tovakagent/etc/update-signing.pem: when it exists, programs must come
// with a release statement signed by its key, and a pass downloads a program
// only after its statement and signature were fetched and checked.
std::string SigningKeyPath();

// The signature file's text: the standard base64 of the 64 signature bytes on
// one line, a trailing line end allowed. Decoded, or why it is not one.
base::Result<std::string> DecodeSignatureFile(std::string_view text);

}  // namespace tovak::update
