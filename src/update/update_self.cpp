#include "update/update_self.h"

#include "base/files.h"
#include "base/host.h"
#include "base/md5.h"
#include "log/agent_log.h"
#include "update/download.h"

namespace tovak::update {

std::string ProgramURL(const records::AgentState& state) {
  std::string channel = state.UpdateChannel.empty() ? "beta" : state.UpdateChannel;
  return base::UpdateURL() + "/linux/tovakagent/" + channel + "/tovakagent-updater.bin";
}

std::string ChecksumURL(const records::AgentState& state) { return ProgramURL(state) + ".md5"; }
std::string SignatureURL(const records::AgentState& state) { return ProgramURL(state) + ".sig"; }

base::Error UpdateSelf(const records::AgentState& state, std::string* program_md5) {
  log::Timed timed("UpdateSelf");
  if (base::Error err = DownloadFile(ChecksumPath(), ChecksumURL(state), net::kMaxAnswerBytes)) return err;
  auto [text, read_err] = base::ReadFile(ChecksumPath(), kChecksumFileLimit);
  if (read_err) return read_err;
  MD5Check published;
  if (base::Error err = DecodeMD5Check(text, &published)) return err;

  // A missing or unreadable program counts as the empty checksum, so it is fetched again.
  std::string local = base::HashFileMD5(ProgramPath()).value;
  if (program_md5 != nullptr) *program_md5 = local;
  if (local == published.MD5) return base::Error();

  log::Log(log::Level::kInfo, "Found new agent version!!", log::kCoreModule, state);
  if (base::Error err = DownloadFile(NewProgramPath(), ProgramURL(state))) return err;
  // With a signing key installed, the installer takes only a signed program.
  if (!base::PathExists(SigningKeyPath())) return base::Error();
  return DownloadFile(SignaturePath(), SignatureURL(state), kSignatureFileLimit);
}

}  // namespace tovak::update
