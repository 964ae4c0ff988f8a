/*
 * Turns the small files published beside a program into checked values and builds the paths they
 * are kept under. DecodeReleaseStatement returns a statement only when every range holds, so
 * CheckStatement, for channel and number, and CheckRollout, for the machine's share, need not test
 * the fields again. DecodeSignatureFile yields raw bytes and leaves verifying them to the caller.
 * Text comes in already read, and a refusal goes back as a one-line error.
 */
#include "update/program_files.h"

#include <climits>

#include "base/base64.h"
#include "base/json.h"
#include "base/md5.h"
#include "base/signature.h"
#include "os/host.h"
#include "os/layout.h"

namespace tovak::update {

base::Error DecodeMD5Check(std::string_view text, MD5Check* out) {
  base::json::RecordReader reader("MD5Check");
  reader.Text("FileName", &out->FileName).Text("MD5", &out->MD5);
  return reader.DecodeText(text);
}

namespace {

// Upper-case digits fail as well, so a digest has one spelling and can be compared as plain text.
bool IsSHA256Hex(const std::string& text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Marks a number the statement does not give.
constexpr int64_t kAbsent = INT64_MIN;

}  // namespace

base::Result<ReleaseStatement> DecodeReleaseStatement(std::string_view text) {
  ReleaseStatement s;
  // Both numbers start as kAbsent to tell a field left out from one given as 0: a given 0 is
  // refused below, while an absent field keeps the struct's default.
  int64_t gzip_size = kAbsent;
  int64_t rollout = kAbsent;
  base::json::RecordReader reader("ReleaseStatement");
  reader.Text("Channel", &s.Channel)
      .Int("Release", &s.Release)
      .Text("SHA256", &s.SHA256)
      .Int("GzipSize", &gzip_size)
      .Text("GzipSHA256", &s.GzipSHA256)
      .Int("Rollout", &rollout);
  if (base::Error err = reader.DecodeText(text)) return err.Prefixed("release statement: ");
  if (s.Channel.empty()) return base::Error("release statement: names no channel");
  if (s.Release < 1) return base::Error("release statement: names no release number (a whole number from 1)");
  if (!IsSHA256Hex(s.SHA256)) return base::Error("release statement: SHA256 is not 64 lower-case hexadecimal digits");
  // Either gzip field brings in both checks. A digest without a size fails because kAbsent is
  // below 1, and a size without a digest fails because an empty string is not 64 digits.
  if (gzip_size != kAbsent || !s.GzipSHA256.empty()) {
    if (gzip_size < 1 || static_cast<uint64_t>(gzip_size) > kProgramFileLimit) {
      return base::Error("release statement: GzipSize is not a whole number from 1 to " +
                         std::to_string(kProgramFileLimit));
    }
    if (!IsSHA256Hex(s.GzipSHA256)) {
      return base::Error("release statement: GzipSHA256 is not 64 lower-case hexadecimal digits");
    }
    s.GzipSize = gzip_size;
  }
  if (rollout != kAbsent) {
    if (rollout < 1 || rollout > 100) return base::Error("release statement: Rollout is not a whole number from 1 to 100");
    s.Rollout = rollout;
  }
  return s;
}

// The release number is part of the hashed text, so a machine draws a new bucket for each release.
int RolloutBucket(const std::string& machine_id, int64_t release) {
  const std::string digest = base::SHA256Bytes(machine_id + ":" + std::to_string(release));
  uint64_t head = 0;
  // The unsigned cast keeps a byte of 0x80 or more from being sign-extended over the bytes already
  // shifted in. Six zero bytes followed by 01 05 give 261, so bucket 61.
  for (int i = 0; i < 8; ++i) head = head << 8 | static_cast<unsigned char>(digest[static_cast<size_t>(i)]);
  return static_cast<int>(head % 100);
}

// Buckets run from 0 to 99: with a Rollout of 25, bucket 24 is in and 25 waits, and 100 takes
// every machine.
bool InRollout(const ReleaseStatement& statement, const std::string& machine_id) {
  return RolloutBucket(machine_id, statement.Release) < statement.Rollout;
}

base::Error CheckRollout(const ReleaseStatement& statement, const std::string& machine_id) {
  if (InRollout(statement, machine_id)) return base::Error();
  return base::Error("release " + std::to_string(statement.Release) + " is rolled out to " +
                     std::to_string(statement.Rollout) + "% of the channel's machines, not yet to this one");
}

// The channel is compared first, because the numbers are only ordered within one channel. With
// release 12 installed, 12 is refused and 13 passes.
base::Error CheckStatement(const ReleaseStatement& statement, const std::string& channel, int64_t installed_release) {
  if (statement.Channel != channel) {
    return base::Error("release " + std::to_string(statement.Release) + " is for channel \"" + statement.Channel +
                       "\", not this machine's \"" + channel + "\"");
  }
  if (statement.Release <= installed_release) {
    return base::Error("release " + std::to_string(statement.Release) + " is not newer than the installed release " +
                       std::to_string(installed_release));
  }
  return base::Error();
}

std::string ChannelOf(const records::AgentState& state) { return state.UpdateChannel.empty() ? "beta" : state.UpdateChannel; }

std::string ProgramPath() { return os::layout::BinFile("tovakagent-updater.bin"); }
std::string ChecksumPath() { return ProgramPath() + ".md5"; }
std::string StatementPath() { return ProgramPath() + ".release"; }
std::string SignaturePath() { return ProgramPath() + ".sig"; }
std::string NewProgramPath() { return ProgramPath() + ".new"; }
std::string OldProgramPath() { return ProgramPath() + ".old"; }
std::string SigningKeyPath() { return os::layout::EtcFile("update-signing.pem"); }

base::Result<std::string> DecodeSignatureFile(std::string_view text) {
  // Just one "\n" is dropped; a "\r\n" ending leaves its "\r", which the line-break test refuses.
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  if (text.empty()) return base::Error("signature file: empty");
  // The base64 decoder skips line breaks; a signature is one line.
  if (text.find_first_of("\r\n") != std::string_view::npos) return base::Error("signature file: more than one line");
  auto [bytes, err] = base::DecodeBase64(text);
  if (err) return err.Prefixed("signature file: ");
  // Shorter or longer base64 decodes without error too, so the length needs its own test.
  if (bytes.size() != base::kEd25519SignatureSize) {
    return base::Error("signature file: " + std::to_string(bytes.size()) + " bytes, not " +
                       std::to_string(base::kEd25519SignatureSize));
  }
  return bytes;
}

}  // namespace tovak::update
