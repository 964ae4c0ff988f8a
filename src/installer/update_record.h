// What the installer remembers between runs, in /opt/tovakagent/etc/.update_record:
// the program it last put in place and the one that program replaced, how the
// last pass ended and with which program, whether the new program's first pass
// is still to come, and the programs rolled back (never installed again).
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace tovak::installer {

struct UpdateRecord {
  std::string InstalledMD5;
  std::string InstalledVersion;
  std::string PreviousMD5;
  std::string PreviousVersion;
  // How the previous program's last pass ended (a PassEnd text), empty when unknown.
  std::string PreviousLastEnd;
  // True from the install until the installed program's first pass has ended.
  bool FirstPassPending = false;
  // The program that ran the last recorded pass, and how that pass ended.
  std::string LastPassMD5;
  std::string LastPassEnd;
  // MD5s of the programs rolled back.
  std::vector<std::string> Refused;

  bool IsRefused(const std::string& md5) const;
};

std::string UpdateRecordPath();

// A missing file is an empty record.
base::Result<UpdateRecord> LoadUpdateRecord();
// Written atomically: a kill leaves the old record or the new one.
base::Error SaveUpdateRecord(const UpdateRecord& record);

}  // namespace tovak::installer
