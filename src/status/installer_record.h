// The update installer's own record, kept in .installer_counters beside the
// state files; it outlives passes and programs.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "base/result.h"

namespace tovak::status {

// The last rollback: the program taken back, the one put back, and why.
struct RollbackDetails {
  std::string from_version;
  std::string from_md5;
  std::string to_version;
  std::string to_md5;
  std::string why;

  friend bool operator==(const RollbackDetails&, const RollbackDetails&) = default;
};

struct InstallerRecord {
  int64_t installs = 0;       // programs installed
  int64_t rollbacks = 0;      // programs taken back
  int64_t last_install = 0;   // Unix seconds; 0: never
  int64_t last_rollback = 0;  // Unix seconds; 0: never
  std::string refused;        // why the waiting program was last refused; an install clears it
  RollbackDetails rollback;   // the last rollback's details

  friend bool operator==(const InstallerRecord&, const InstallerRecord&) = default;
};

// /opt/tovakagent/etc/.installer_counters
std::string InstallerRecordPath();

// The record as JSON, and a reader filling one.
base::json::Value InstallerJSON(const InstallerRecord& record);
base::json::RecordReader InstallerReader(InstallerRecord* record);

// The record; an empty one when there is no file yet.
base::Result<InstallerRecord> LoadInstallerRecord();
base::Error SaveInstallerRecord(const InstallerRecord& record);

}  // namespace tovak::status
