#include "status/installer_record.h"

#include "os/files.h"
#include "os/host.h"
#include "os/layout.h"
#include "status/json_times.h"

namespace tovak::status {
namespace {

// Readable by the node exporter's user, like the summary.
constexpr mode_t kRecordMode = 0644;

}  // namespace

std::string InstallerRecordPath() { return os::layout::EtcFile(".installer_counters"); }

base::json::Value InstallerJSON(const InstallerRecord& r) {
  return base::json::Value{{"installs", r.installs},
                           {"rollbacks", r.rollbacks},
                           {"last_install", TimeText(r.last_install)},
                           {"last_rollback", TimeText(r.last_rollback)},
                           {"refused", r.refused},
                           {"rollback",
                            {{"from", {{"version", r.rollback.from_version}, {"md5", r.rollback.from_md5}}},
                             {"to", {{"version", r.rollback.to_version}, {"md5", r.rollback.to_md5}}},
                             {"why", r.rollback.why}}}};
}

base::json::RecordReader InstallerReader(InstallerRecord* r) {
  base::json::RecordReader reader("InstallerRecord");
  reader.Int("installs", &r->installs)
      .Int("rollbacks", &r->rollbacks)
      .Custom("last_install", TimeField("last_install", &r->last_install))
      .Custom("last_rollback", TimeField("last_rollback", &r->last_rollback))
      .Text("refused", &r->refused)
      .Custom("rollback", [r](const base::json::Value& v) {
        auto program = [](std::string* version, std::string* md5) {
          return [version, md5](const base::json::Value& p) {
            return base::json::RecordReader("Program").Text("version", version).Text("md5", md5).Decode(p);
          };
        };
        return base::json::RecordReader("Rollback")
            .Custom("from", program(&r->rollback.from_version, &r->rollback.from_md5))
            .Custom("to", program(&r->rollback.to_version, &r->rollback.to_md5))
            .Text("why", &r->rollback.why)
            .Decode(v);
      });
  return reader;
}

base::Result<InstallerRecord> LoadInstallerRecord() {
  InstallerRecord record;
  if (!os::PathExists(InstallerRecordPath())) return record;
  auto [text, err] = os::ReadFile(InstallerRecordPath(), os::kSmallFileLimit);
  if (err) return {InstallerRecord{}, err};
  if (base::Error decode_err = InstallerReader(&record).DecodeText(text)) {
    return {InstallerRecord{}, decode_err.Prefixed(InstallerRecordPath() + ": ")};
  }
  return record;
}

base::Error SaveInstallerRecord(const InstallerRecord& record) {
  return os::WriteFileAtomic(InstallerRecordPath(), base::json::Encode(InstallerJSON(record)), kRecordMode);
}

}  // namespace tovak::status
