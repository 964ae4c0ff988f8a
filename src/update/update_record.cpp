#include "update/update_record.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <sys/stat.h>

#include "os/files.h"
#include "os/host.h"
#include "base/json.h"

namespace tovak::update {

bool UpdateRecord::IsRefused(const std::string& md5) const {
  return std::find(Refused.begin(), Refused.end(), md5) != Refused.end();
}

std::string UpdateRecordPath() { return os::HostPath("/opt/tovakagent/etc/.update_record"); }
std::string SetAsideRecordPath() { return UpdateRecordPath() + ".bad"; }

base::Result<UpdateRecord> LoadUpdateRecord() {
  UpdateRecord record;
  struct stat st {};
  if (::lstat(UpdateRecordPath().c_str(), &st) != 0 && errno == ENOENT) return record;
  auto [text, err] = os::ReadFile(UpdateRecordPath(), os::kSmallFileLimit, os::Links::kRefuse);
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
      .Int("InstalledRelease", &record.InstalledRelease)
      .Custom("Refused", [&](const base::json::Value& v) {
        return base::json::DecodeList<std::string>(v, &record.Refused, [](const base::json::Value& e, std::string* s) {
          if (!e.is_string()) return base::Error("json: cannot unmarshal " + base::json::KindOf(e) + " into string");
          *s = e.get<std::string>();
          return base::Error();
        });
      });
  if (base::Error decode_err = reader.DecodeText(text)) return decode_err.Prefixed(UpdateRecordPath() + ": ");
  return record;
}

base::Error SaveUpdateRecord(const UpdateRecord& record) {
  base::json::Value v = {
      {"InstalledMD5", record.InstalledMD5},       {"InstalledVersion", record.InstalledVersion},
      {"PreviousMD5", record.PreviousMD5},         {"PreviousVersion", record.PreviousVersion},
      {"PreviousLastEnd", record.PreviousLastEnd}, {"FirstPassPending", record.FirstPassPending},
      {"LastPassMD5", record.LastPassMD5},         {"LastPassEnd", record.LastPassEnd},
      {"InstalledRelease", record.InstalledRelease}, {"Refused", record.Refused},
  };
  return os::WriteFileAtomic(UpdateRecordPath(), base::json::Encode(v), 0600);
}

UpdateRecord LoadUpdateRecordOrSetAside(std::string* note) {
  auto [record, err] = LoadUpdateRecord();
  if (!err) return record;
  // Renaming moves a link or a FIFO itself, never what it points at.
  *note = "update record unreadable (" + err.text() + ")";
  if (::rename(UpdateRecordPath().c_str(), SetAsideRecordPath().c_str()) == 0) {
    *note += ", set aside as " + SetAsideRecordPath();
  } else {
    *note += ", not set aside: " + base::ErrnoError("rename", errno).text();
  }
  return UpdateRecord();
}

}  // namespace tovak::update
