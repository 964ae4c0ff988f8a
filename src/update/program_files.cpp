#include "update/program_files.h"

#include "base/host.h"
#include "base/json.h"

namespace tovak::update {

base::Error DecodeMD5Check(std::string_view text, MD5Check* out) {
  base::json::RecordReader reader("MD5Check");
  reader.Text("FileName", &out->FileName).Text("MD5", &out->MD5);
  return reader.DecodeText(text);
}

std::string ProgramPath() { return base::HostPath("/opt/tovakagent/bin/tovakagent-updater.bin"); }
std::string ChecksumPath() { return ProgramPath() + ".md5"; }
std::string NewProgramPath() { return ProgramPath() + ".new"; }
std::string OldProgramPath() { return ProgramPath() + ".old"; }

}  // namespace tovak::update
