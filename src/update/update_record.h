// What the update installer remembers between runs, in
// /opt/tovakagent/etc/.update_record: the program it last put in place and the
// one that program replaced, how the last pass ended and with which program,
// whether the new program's first pass is still to come, the highest release
// number installed, and the programs rolled back (never installed again). The
// pass reads it too, so as not to download a refused or older release.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace tovak::update {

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
  // The highest release number installed from a signed release statement
  // (0: none). A rollback keeps it: a release is only ever replaced by a higher one.
  int64_t InstalledRelease = 0;
  // MD5s of the programs rolled back.
  std::vector<std::string> Refused;

  bool IsRefused(const std::string& md5) const;
};

std::string UpdateRecordPath();
// Where an unreadable record is moved aside, for the operator to look at.
std::string SetAsideRecordPath();

// A missing file is an empty record.
base::Result<UpdateRecord> LoadUpdateRecord();
// Written atomically: a kill leaves the old record or the new one.
base::Error SaveUpdateRecord(const UpdateRecord& record);

// The record, or when it cannot be read (garbage, a FIFO, a link, a
// directory) an empty one, with the unreadable entry moved aside so that the
// next save writes a fresh record; *note then says so in a few words.
UpdateRecord LoadUpdateRecordOrSetAside(std::string* note);

}  // namespace tovak::update
