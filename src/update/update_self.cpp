#include "update/update_self.h"

#include <future>

#include "os/files.h"
#include "os/host.h"
#include "log/agent_log.h"
#include "update/download.h"
#include "update/key_set.h"
#include "update/program_digest.h"
#include "update/release_floor.h"
#include "update/release_trust.h"
#include "update/update_record.h"

namespace tovak::update {
namespace {

// Why the published release is not worth downloading on this machine, or
// none: the installer rolled it back here, or (with a signing key) its
// statement names another channel or a release not newer than the installed
// one. An unreadable record counts as empty; the installer sets it aside.
base::Result<std::string> ReasonToSkip(const records::AgentState& state, const std::string& published_md5) {
  UpdateRecord record = LoadUpdateRecord().value;
  if (record.IsRefused(published_md5)) return std::string("it was rolled back on this machine");
  if (!SigningRequired()) return std::string();
  if (base::Error err = DownloadFile(StatementPath(), StatementURL(state), kStatementFileLimit)) return err;
  auto [text, read_err] = os::ReadFile(StatementPath(), kStatementFileLimit);
  if (read_err) return read_err;
  auto [statement, decode_err] = DecodeReleaseStatement(text);
  if (decode_err) return decode_err;
  return CheckRelease(statement, state, record).text();
}

}  // namespace

std::string ProgramURL(const records::AgentState& state) {
  return os::UpdateURL() + "/linux/tovakagent/" + ChannelOf(state) + "/tovakagent-updater.bin";
}

std::string ChecksumURL(const records::AgentState& state) { return ProgramURL(state) + ".md5"; }
std::string StatementURL(const records::AgentState& state) { return ProgramURL(state) + ".release"; }
std::string SignatureURL(const records::AgentState& state) { return ProgramURL(state) + ".sig"; }

base::Error UpdateSelf(const records::AgentState& state, std::string* program_md5) {
  log::Timed timed("UpdateSelf");
  // The program's MD5 is recorded beside it, or worked out while the checksum
  // file is on its way. A missing or unreadable program counts as the empty
  // checksum, so it is fetched again.
  std::future<std::string> hashing = StartProgramMD5();
  base::Error fetch_err = DownloadFile(ChecksumPath(), ChecksumURL(state), net::kMaxAnswerBytes);
  std::string local = hashing.get();
  if (program_md5 != nullptr) *program_md5 = local;
  if (fetch_err) return fetch_err;
  auto [text, read_err] = os::ReadFile(ChecksumPath(), kChecksumFileLimit);
  if (read_err) return read_err;
  MD5Check published;
  if (base::Error err = DecodeMD5Check(text, &published)) return err;
  if (local == published.MD5) return base::Error();

  RefreshKeySet(state);
  auto [skip, skip_err] = ReasonToSkip(state, published.MD5);
  if (skip_err) return skip_err;
  if (!skip.empty()) {
    log::Log(log::Level::kInfo, "Not downloading the published program (MD5 " + published.MD5 + "): " + skip,
             log::kCoreModule, state);
    return base::Error();
  }
  log::Log(log::Level::kInfo, "Found new agent version!!", log::kCoreModule, state);
  if (base::Error err = DownloadFile(NewProgramPath(), ProgramURL(state))) return err;
  // With a signing key installed, the installer takes only a signed release.
  if (!SigningRequired()) return base::Error();
  return DownloadFile(SignaturePath(), SignatureURL(state), kSignatureFileLimit);
}

bool UpdateWaiting(const std::string& program_md5) {
  if (!os::PathExists(NewProgramPath())) return false;
  auto [text, err] = os::ReadFile(ChecksumPath(), kChecksumFileLimit, os::Links::kRefuse);
  MD5Check published;
  if (err || DecodeMD5Check(text, &published)) return true;
  return published.MD5 != program_md5;
}

}  // namespace tovak::update
