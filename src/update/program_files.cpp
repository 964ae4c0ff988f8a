#include "update/program_files.h"

#include "base/base64.h"
#include "os/host.h"
#include "base/json.h"
#include "base/signature.h"

namespace tovak::update {

base::Error DecodeMD5Check(std::string_view text, MD5Check* out) {
  base::json::RecordReader reader("MD5Check");
  reader.Text("FileName", &out->FileName).Text("MD5", &out->MD5);
  return reader.DecodeText(text);
}

base::Result<ReleaseStatement> DecodeReleaseStatement(std::string_view text) {
  ReleaseStatement s;
  base::json::RecordReader reader("ReleaseStatement");
  reader.Text("Channel", &s.Channel).Int("Release", &s.Release).Text("SHA256", &s.SHA256);
  if (base::Error err = reader.DecodeText(text)) return err.Prefixed("release statement: ");
  if (s.Channel.empty()) return base::Error("release statement: names no channel");
  if (s.Release < 1) return base::Error("release statement: names no release number (a whole number from 1)");
  if (s.SHA256.size() != 64 || s.SHA256.find_first_not_of("0123456789abcdef") != std::string::npos) {
    return base::Error("release statement: SHA256 is not 64 lower-case hexadecimal digits");
  }
  return s;
}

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

std::string ProgramPath() { return os::HostPath("/opt/tovakagent/bin/tovakagent-updater.bin"); }
std::string ChecksumPath() { return ProgramPath() + ".md5"; }
std::string StatementPath() { return ProgramPath() + ".release"; }
std::string SignaturePath() { return ProgramPath() + ".sig"; }
std::string NewProgramPath() { return ProgramPath() + ".new"; }
std::string OldProgramPath() { return ProgramPath() + ".old"; }
std::string SigningKeyPath() { return os::HostPath("/opt/tovakagent/etc/update-signing.pem"); }

base::Result<std::string> DecodeSignatureFile(std::string_view text) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  if (text.empty()) return base::Error("signature file: empty");
  // The base64 decoder skips line breaks; a signature is one line.
  if (text.find_first_of("\r\n") != std::string_view::npos) return base::Error("signature file: more than one line");
  auto [bytes, err] = base::DecodeBase64(text);
  if (err) return err.Prefixed("signature file: ");
  if (bytes.size() != base::kEd25519SignatureSize) {
    return base::Error("signature file: " + std::to_string(bytes.size()) + " bytes, not " +
                       std::to_string(base::kEd25519SignatureSize));
  }
  return bytes;
}

}  // namespace tovak::update
