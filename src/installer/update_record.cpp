/*
 * Keeps what the installer must remember between runs in one JSON file, read and written whole.
 * InstallUpdate and AfterPass load it, change it and save it while holding the pass lock, so
 * neither overwrites the other's changes. The keys are spelled once for reading and once for
 * writing and must match.
 */
#include "installer/update_record.h"

#include <algorithm>

#include "base/files.h"
#include "base/host.h"
#include "base/json.h"

namespace tovak::installer {

// Compares exact text, letter case included.
bool UpdateRecord::IsRefused(const std::string& md5) const {
  return std::find(Refused.begin(), Refused.end(), md5) != Refused.end();
}

std::string UpdateRecordPath() { return base::HostPath("/opt/tovakagent/etc/.update_record"); }

base::Result<UpdateRecord> LoadUpdateRecord() {
  UpdateRecord record;
  // No file yet gives an empty record and no error; an unreadable or undecodable one is an error,
  // and callers then neither install nor roll back.
  if (!base::PathExists(UpdateRecordPath())) return record;
  auto [text, err] = base::ReadFile(UpdateRecordPath(), base::kSmallFileLimit, base::Links::kRefuse);
  if (err) return err;
  base::json::RecordReader reader("UpdateRecord");
  reader.Text("InstalledMD5", &record.InstalledMD5)
      .Text("InstalledVersion", &record.InstalledVersion)
      .Text("PreviousMD5", &record.PreviousMD5)
      .Text("PreviousVersion", &record.PreviousVersion)
      .Text("PreviousLastEnd", &record.PreviousLastEnd)
      .Bool("FirstPassPending", &record.FirstPassPending)
      .Text("LastPassMD5", &record.LastPassMD5)
      .Text("LastPassEnd", &record.LastPassEnd)
      .Custom("Refused", [&](const base::json::Value& v) {
        return base::json::DecodeList<std::string>(v, &record.Refused, [](const base::json::Value& e, std::string* s) {
          // Reported, not skipped: a dropped MD5 would let a rolled-back program be installed
          // again.
          if (!e.is_string()) return base::Error("json: cannot unmarshal " + base::json::KindOf(e) + " into string");
          *s = e.get<std::string>();
          return base::Error();
        });
      });
  if (base::Error decode_err = reader.DecodeText(text)) return decode_err.Prefixed(UpdateRecordPath() + ": ");
  return record;
}

// InstallUpdate and RollBack save before their rename and give up on an error, leaving the program
// in place.
base::Error SaveUpdateRecord(const UpdateRecord& record) {
  base::json::Value v = {
      {"InstalledMD5", record.InstalledMD5},       {"InstalledVersion", record.InstalledVersion},
      {"PreviousMD5", record.PreviousMD5},         {"PreviousVersion", record.PreviousVersion},
      {"PreviousLastEnd", record.PreviousLastEnd}, {"FirstPassPending", record.FirstPassPending},
      {"LastPassMD5", record.LastPassMD5},         {"LastPassEnd", record.LastPassEnd},
      {"Refused", record.Refused},
  };
  return base::WriteFileAtomic(UpdateRecordPath(), base::json::Encode(v), 0600);
}

}  // namespace tovak::installer
