/*
 * Builds the paths of the self-update's files, the program's siblings by appending a suffix to
 * ProgramPath(), and decodes the checksum and signature texts. Both decoders take text already
 * read into memory and report bad input as an error.
 */
#include "update/program_files.h"

#include "base/base64.h"
#include "base/host.h"
#include "base/json.h"
#include "base/signature.h"

namespace tovak::update {

base::Error DecodeMD5Check(std::string_view text, MD5Check* out) {
  base::json::RecordReader reader("MD5Check");
  reader.Text("FileName", &out->FileName).Text("MD5", &out->MD5);
  return reader.DecodeText(text);
}

std::string ProgramPath() { return base::HostPath("/opt/tovakagent/bin/tovakagent-updater.bin"); }
std::string ChecksumPath() { return ProgramPath() + ".md5"; }
std::string SignaturePath() { return ProgramPath() + ".sig"; }
std::string NewProgramPath() { return ProgramPath() + ".new"; }
std::string OldProgramPath() { return ProgramPath() + ".old"; }
std::string SigningKeyPath() { return base::HostPath("/opt/tovakagent/etc/update-signing.pem"); }

base::Result<std::string> DecodeSignatureFile(std::string_view text) {
  // One line end is dropped, no more: "abc\n\n" still holds a line break afterwards and is refused
  // below, as is "abc\r\n" for its '\r'.
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  if (text.empty()) return base::Error("signature file: empty");
  // The base64 decoder skips line breaks; a signature is one line.
  if (text.find_first_of("\r\n") != std::string_view::npos) return base::Error("signature file: more than one line");
  auto [bytes, err] = base::DecodeBase64(text);
  if (err) return err.Prefixed("signature file: ");
  // Well-formed base64 can still have the wrong length: 44 characters ending in one '=' give 32
  // bytes, not 64.
  if (bytes.size() != base::kEd25519SignatureSize) {
    return base::Error("signature file: " + std::to_string(bytes.size()) + " bytes, not " +
                       std::to_string(base::kEd25519SignatureSize));
  }
  return bytes;
}

}  // namespace tovak::update
