// The program files of the self-update, shared by the agent that downloads a
// newer program and the installer that puts it in place.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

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

// /opt/tovakagent/bin/tovakagent-updater.bin and its ".md5", ".sig", ".new"
// and ".old" siblings.
std::string ProgramPath();
std::string ChecksumPath();
std::string SignaturePath();
std::string NewProgramPath();
std::string OldProgramPath();

// /opt/tovakagent/etc/update-signing.pem: when it exists, programs must be
// signed by its key, and each pass that downloads one fetches its signature.
std::string SigningKeyPath();

// The signature file's text: the standard base64 of the 64 signature bytes on
// one line, a trailing line end allowed. Decoded, or why it is not one.
base::Result<std::string> DecodeSignatureFile(std::string_view text);

}  // namespace tovak::update
