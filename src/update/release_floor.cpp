/*
 * Works out the release number a new release must exceed, and maintains the files that number
 * rests on. ReleaseFloor combines the update record, the kept statement and the package's number;
 * CheckRelease judges a channel's statement against the result and keeps the wait file in step
 * with it, and CurrentReleaseFacts reports from the same sources. A kept statement or package
 * number that cannot be read counts as 0, leaving the floor to the other sources.
 */
#include "update/release_floor.h"

#include <algorithm>
#include <charconv>

#include "base/json.h"
#include "log/agent_log.h"
#include "os/files.h"
#include "os/host.h"
#include "os/layout.h"
#include "update/key_set.h"
#include "update/release_trust.h"

namespace tovak::update {
namespace {

// The package's number: one decimal line; anything else counts as none.
int64_t PackageRelease() {
  auto [text, err] = os::ReadFile(PackageReleasePath(), 64, os::Links::kRefuse);
  if (err) return 0;
  if (!text.empty() && text.back() == '\n') text.pop_back();
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The parse must reach the end of the text: "12" gives 12, while "12a", a negative number or one
  // too large for 64 bits gives 0.
  return ec == std::errc() && end == text.data() + text.size() && n > 0 ? n : 0;
}

std::string ReleaseWaitPath() { return os::layout::EtcFile(".release_wait"); }

}  // namespace

std::string InstalledStatementPath() { return os::layout::EtcFile(".installed_release"); }
std::string PackageReleasePath() { return os::layout::EtcFile("update-package.release"); }

InstalledRelease ReadInstalledRelease() {
  InstalledRelease kept;
  // The statement is stored as a string inside another JSON object, where each of its quotes gains
  // a backslash, so it needs more room than the statement file's own limit.
  auto [text, err] = os::ReadFile(InstalledStatementPath(), kStatementFileLimit * 2, os::Links::kRefuse);
  if (err) return kept;
  std::string statement;
  base::json::RecordReader reader("InstalledRelease");
  reader.Text("Statement", &statement).Text("SignedBy", &kept.SignedBy);
  // A fresh value is returned because the failed decode may already have filled kept.SignedBy.
  if (reader.DecodeText(text)) return InstalledRelease();
  auto [decoded, decode_err] = DecodeReleaseStatement(statement);
  if (decode_err) return InstalledRelease();
  kept.Statement = decoded;
  return kept;
}

int64_t ReleaseFloor(const UpdateRecord& record) {
  int64_t package = PackageRelease();
  // A package built with a wrong number is capped by the key set that corrects it.
  if (KeySetsInUse()) {
    // With package 120, Floor 15 and the other two at 12, the result is 15. A record still at 120
    // would keep it at 120 until LowerFloor runs. A Floor of 0 caps nothing.
    if (auto [set, err] = CurrentKeySet(); !err && set.Floor > 0) package = std::min(package, set.Floor);
  }
  return std::max({record.InstalledRelease, ReadInstalledRelease().Statement.Release, package});
}

base::Error KeepInstalledStatement() {
  auto [text, err] = os::ReadFile(StatementPath(), kStatementFileLimit, os::Links::kRefuse);
  if (err) return err;
  auto [sig_text, sig_err] = os::ReadFile(SignaturePath(), kSignatureFileLimit, os::Links::kRefuse);
  if (sig_err) return sig_err;
  auto [signature, decode_err] = DecodeSignatureFile(sig_text);
  if (decode_err) return decode_err;
  std::string signer;
  // Verifying here also yields the signer's name, which is stored with the statement's exact text.
  if (base::Error verify_err = VerifyReleaseSignature(text, signature, &signer)) return verify_err;
  base::json::Value kept = {{"Statement", text}, {"SignedBy", signer}};
  return os::WriteFileAtomic(InstalledStatementPath(), base::json::Encode(kept), 0644);
}

base::Error LowerFloor(int64_t floor) {
  auto [record, err] = LoadUpdateRecord();
  if (!err && record.InstalledRelease > floor) {
    record.InstalledRelease = floor;
    if (base::Error save_err = SaveUpdateRecord(record)) return save_err;
  }
  // The kept text is what was signed, so its number cannot be edited down; the file is removed
  // instead, and ReadInstalledRelease then answers 0.
  if (ReadInstalledRelease().Statement.Release > floor) {
    if (base::Error rm_err = os::RemoveFile(InstalledStatementPath(), os::Missing::kFine)) return rm_err;
  }
  return base::Error();
}

base::Error CheckRelease(const ReleaseStatement& statement, const std::string& channel, const UpdateRecord& record) {
  const int64_t floor = ReleaseFloor(record);
  base::Error verdict = CheckStatement(statement, channel, floor);
  const bool behind = statement.Channel == channel && statement.Release <= floor;
  ReleaseWait held = ReadReleaseWait();
  if (!behind) {
    // Clearing the wait lets a channel that falls behind again later be logged anew.
    if (!held.Channel.empty()) (void)os::RemoveFile(ReleaseWaitPath(), os::Missing::kFine);
    return verdict;
  }
  // All three values must match to stay quiet: a channel at 9 against floor 12 warns once, and
  // again when it moves to 10 or the floor changes.
  if (held.Channel == channel && held.ChannelRelease == statement.Release && held.Floor == floor) return verdict;
  log::Log(log::Level::kWarning,
           "Channel " + channel + " is behind this machine: its current release " + std::to_string(statement.Release) +
               " is not newer than this machine's release " + std::to_string(floor) +
               "; waiting for a newer release of the channel",
           log::kCoreModule);
  // A failed write does not alter the verdict; the next pass finds no matching wait and warns
  // again.
  base::json::Value wait = {{"Channel", channel}, {"ChannelRelease", statement.Release}, {"Floor", floor}};
  (void)os::WriteFileAtomic(ReleaseWaitPath(), base::json::Encode(wait), 0644);
  return verdict;
}

ReleaseWait ReadReleaseWait() {
  ReleaseWait wait;
  auto [text, err] = os::ReadFile(ReleaseWaitPath(), 4096, os::Links::kRefuse);
  if (err) return wait;
  base::json::RecordReader reader("ReleaseWait");
  reader.Text("Channel", &wait.Channel).Int("ChannelRelease", &wait.ChannelRelease).Int("Floor", &wait.Floor);
  if (reader.DecodeText(text)) return ReleaseWait();
  return wait;
}

ReleaseFacts CurrentReleaseFacts(const std::string& channel) {
  ReleaseFacts facts;
  facts.signed_releases = SigningRequired();
  if (!facts.signed_releases) return facts;
  facts.installed = ReleaseFloor(LoadUpdateRecord().value);
  facts.signed_by = ReadInstalledRelease().SignedBy;
  if (KeySetsInUse()) facts.key_set = CurrentKeySet().value.Version;
  ReleaseWait wait = ReadReleaseWait();
  // A wait left from another channel does not count after the machine has moved.
  facts.waiting = !wait.Channel.empty() && wait.Channel == channel;
  if (facts.waiting) facts.channel_release = wait.ChannelRelease;
  return facts;
}

}  // namespace tovak::update
