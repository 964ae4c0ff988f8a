// The program files of the self-update, shared by the agent that downloads a
// newer program and the installer that puts it in place.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tovak::update {

// The published checksum file's content.
struct MD5Check {
  std::string FileName;
  std::string MD5;  // 32 lower-case hex digits
};

// The checksum file is a short JSON object; anything larger is not one.
constexpr size_t kChecksumFileLimit = 4096;

// Decodes the checksum file's JSON text.
base::Error DecodeMD5Check(std::string_view text, MD5Check* out);

// /opt/tovakagent/bin/tovakagent-updater.bin and its ".md5", ".new" and
// ".old" siblings.
std::string ProgramPath();
std::string ChecksumPath();
std::string NewProgramPath();
std::string OldProgramPath();

}  // namespace tovak::update
