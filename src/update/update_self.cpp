#include "update/update_self.h"

#include <future>
#include <optional>

#include "base/md5.h"
#include "log/agent_log.h"
#include "os/clock.h"
#include "os/files.h"
#include "os/host.h"
#include "update/download.h"
#include "update/key_set.h"
#include "update/program_digest.h"
#include "update/release_floor.h"
#include "update/release_trust.h"
#include "update/update_record.h"

namespace tovak::update {
namespace {

// What the pass does about a published program that is not the installed one.
struct Decision {
  std::string skip;  // why it is not downloaded; empty: download it
  log::Level level = log::Level::kInfo;
  bool refused = false;  // skipped for good, not only waiting for the rollout share
  ReleaseStatement statement;  // with a signing key: the statement checked
  PublishedProgram program;    // how the record knows it
  // Why the compressed copy the statement names is not fetched (it was not
  // the stated one before); the program itself is downloaded instead.
  std::string copy_held;
};

int64_t Now() { return os::UnixMillis(os::Clock::now()) / 1000; }

// The channel's program refused: the summary shows it as refused, not
// pending, and the line is a warning (a machine that never updates must be
// visible). Waiting for a rollout share is no refusal: an info line.
Decision Refused(std::string why) { return {why, log::Level::kWarning, true, {}, {}}; }

// Whether the channel's program is held back here: refused before, by the
// installer or (too large) by a pass.
bool HeldBackHere(const UpdateRecord& record, const PublishedProgram& program, Decision* d) {
  std::string held = HeldBack(record, program, Now());
  if (held.empty()) return false;
  *d = Refused(held);
  return true;
}

// Without a signing key: the checksum decides, unless the installer refused
// the program here. With one, the statement and its signature come first, and
// the program is fetched only for a verified statement of this machine's
// channel, newer than the installed release, whose rollout share includes
// this machine. An unreadable record counts as empty; the installer sets it aside.
base::Result<Decision> Decide(const std::string& channel, const std::string& machine_id,
                              const std::string& published_md5) {
  UpdateRecord record = LoadUpdateRecord().value;
  PublishedProgram program{published_md5, "", ""};
  Decision d;
  if (!SigningRequired()) {
    if (!HeldBackHere(record, program, &d)) d.program = program;
    return d;
  }
  if (base::Error err = DownloadFile(StatementPath(), StatementURL(channel), kStatementFileLimit)) return err;
  auto [text, read_err] = os::ReadFile(StatementPath(), kStatementFileLimit);
  if (read_err) return read_err;
  auto [statement, decode_err] = DecodeReleaseStatement(text);
  if (decode_err) return decode_err;
  program.sha256 = statement.SHA256;
  program.statement_sha256 = base::SHA256Hex(text);
  if (statement.HasCompressedCopy()) program.gzip_sha256 = statement.GzipSHA256;
  if (HeldBackHere(record, program, &d)) return d;

  if (base::Error err = DownloadFile(SignaturePath(), SignatureURL(channel), kSignatureFileLimit)) return err;
  auto [sig_text, sig_read_err] = os::ReadFile(SignaturePath(), kSignatureFileLimit);
  if (sig_read_err) return sig_read_err;
  auto [signature, sig_err] = DecodeSignatureFile(sig_text);
  if (base::Error err = sig_err ? sig_err : VerifyReleaseSignature(text, signature)) {
    return Refused(err.text());
  }
  if (base::Error err = CheckRelease(statement, channel, record)) {
    return Refused(err.text());
  }
  if (base::Error err = CheckRollout(statement, machine_id)) {
    d.skip = err.text();
    return d;
  }
  d.statement = statement;
  d.program = program;
  if (statement.HasCompressedCopy()) d.copy_held = CompressedCopyHeldBack(record, program, Now());
  return d;
}

// Remembers a refusal this pass found, for the reason check->error gives, and
// returns the record saved. A record that cannot be read is left to the
// installer, which sets it aside.
std::optional<UpdateRecord> RememberHere(const PublishedProgram& program, RefusalKind kind, UpdateCheck* check) {
  auto [record, load_err] = LoadUpdateRecord();
  if (load_err) return std::nullopt;
  NoteRefusal(&record, program, kind, check->error.text(), Now());
  if (base::Error save_err = SaveUpdateRecord(record)) {
    check->error = base::Error(check->error.text() + " (not remembered: " + save_err.text() + ")");
    return std::nullopt;
  }
  return record;
}

// A program larger than the installer takes is no release for this machine:
// remembered like the installer's refusals, so it is not fetched again while
// the channel publishes it.
void RememberTooBig(const PublishedProgram& program, UpdateCheck* check) {
  if (RememberHere(program, RefusalKind::kProgram, check)) check->refused = check->error.text();
}

// A compressed copy that was not the stated one is fetched again like
// damaged bytes (perhaps damaged on the way); while it is held back, passes
// download the program itself.
void RememberCopyRefused(const PublishedProgram& program, UpdateCheck* check) {
  std::optional<UpdateRecord> record = RememberHere(program, RefusalKind::kCompressedCopy, check);
  if (!record) return;
  const bool held = !CompressedCopyHeldBack(*record, program, Now()).empty();
  check->error = base::Error(check->error.text() + (held ? "; remembered: the next pass downloads the program itself"
                                                         : "; remembered: the next pass fetches the copy again"));
}

// The download of the program a decision allowed: its compressed copy when
// the statement names one that is not held back here.
void Download(const std::string& channel, const Decision& decision, UpdateCheck* check) {
  const ReleaseStatement& statement = decision.statement;
  if (statement.HasCompressedCopy() && decision.copy_held.empty()) {
    bool not_stated = false;
    check->error = DownloadInflated(
        NewProgramPath(), CompressedURL(channel),
        {static_cast<std::uint64_t>(statement.GzipSize), statement.GzipSHA256, statement.SHA256}, kProgramFileLimit,
        &not_stated);
    if (not_stated) RememberCopyRefused(decision.program, check);
  } else {
    if (!decision.copy_held.empty()) {
      log::Log(log::Level::kWarning,
               "Not downloading the compressed copy (SHA-256 " + statement.GzipSHA256 + "): " + decision.copy_held +
                   "; downloading the program itself",
               log::kCoreModule);
    }
    bool too_big = false;
    check->error = DownloadFile(NewProgramPath(), ProgramURL(channel), kProgramFileLimit, &too_big);
    if (too_big) RememberTooBig(decision.program, check);
  }
  check->downloaded = !check->error;
}

}  // namespace

std::string ProgramURL(const std::string& channel) {
  return os::UpdateURL() + "/linux/tovakagent/" + channel + "/tovakagent-updater.bin";
}

std::string ChecksumURL(const std::string& channel) { return ProgramURL(channel) + ".md5"; }
std::string StatementURL(const std::string& channel) { return ProgramURL(channel) + ".release"; }
std::string SignatureURL(const std::string& channel) { return ProgramURL(channel) + ".sig"; }
std::string CompressedURL(const std::string& channel) { return ProgramURL(channel) + kCompressedSuffix; }

UpdateCheck UpdateSelf(const records::AgentState& state) {
  log::Timed timed("UpdateSelf");
  const std::string channel = ChannelOf(state);
  UpdateCheck check;
  // The program's MD5 is recorded beside it, or worked out while the checksum
  // file is on its way. A missing or unreadable program counts as the empty
  // checksum, so it is fetched again.
  std::future<std::string> hashing = StartProgramMD5();
  base::Error fetch_err = DownloadFile(ChecksumPath(), ChecksumURL(channel), kChecksumFileLimit);
  check.program_md5 = hashing.get();
  if (fetch_err) return check.Failed(fetch_err);
  auto [text, read_err] = os::ReadFile(ChecksumPath(), kChecksumFileLimit);
  if (read_err) return check.Failed(read_err);
  MD5Check published;
  if (base::Error err = DecodeMD5Check(text, &published)) return check.Failed(err);
  check.published_md5 = published.MD5;
  if (check.program_md5 == published.MD5) return check;

  RefreshKeySet(channel);
  auto [decision, decide_err] = Decide(channel, state.MachineID, published.MD5);
  if (decide_err) return check.Failed(decide_err);
  if (!decision.skip.empty()) {
    (decision.refused ? check.refused : check.waiting) = decision.skip;
    log::Log(decision.level, "Not downloading the published program (MD5 " + published.MD5 + "): " + decision.skip,
             log::kCoreModule);
    return check;
  }
  log::Log(log::Level::kInfo, "Found new agent version!!", log::kCoreModule);
  Download(channel, decision, &check);
  return check;
}

bool UpdatePending(const UpdateCheck& check) {
  if (!check.refused.empty() || !check.waiting.empty()) return false;
  if (!os::PathExists(NewProgramPath())) return false;
  return check.published_md5.empty() || check.published_md5 != check.program_md5;
}

}  // namespace tovak::update
