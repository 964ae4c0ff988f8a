#include "status/last_pass.h"

#include <sys/stat.h>
#include <functional>
#include <utility>

#include "base/text.h"
#include "os/files.h"
#include "status/json_times.h"

namespace tovak::status {
namespace {

using base::Error;

// Readable by the node exporter, which runs as a user of its own.
constexpr mode_t kFileMode = 0644;
// Reasons (a refusal, a rollback, how a pass ended) are cut like a report line's text.
constexpr size_t kReasonLimit = 510;

// Reads the summary (a missing or broken one gives way to an empty one: it is
// rewritten whole from what is known), lets change() bring it up to date and
// writes everything again. The installer record is written first: it is the
// one file nothing else can rebuild.
Error UpdateInstallerRecord(const std::function<void(InstallerRecord*, PassSummary*)>& change) {
  auto [record, record_err] = LoadInstallerRecord();
  if (record_err) return record_err;
  PassSummary summary = ReadSummary().value;
  change(&record, &summary);
  if (Error err = SaveInstallerRecord(record)) return err;
  return WriteStatus(std::move(summary));
}

}  // namespace

Error WritePassStatus(PassSummary summary) {
  // A summary that cannot be read leaves nothing to carry forward.
  KeepLastKnown(ReadSummary().value, &summary);
  const int64_t end = summary.end;
  return WriteStatus(std::move(summary), end);
}

Error RecordUnfinishedPass(const std::string& how) {
  // The last known facts stay (machine, certificate, program, module lines,
  // last success); what belonged to the pass that ended this way goes.
  PassSummary summary = ReadSummary().value;
  summary.execution_uuid.clear();
  summary.start = 0;
  summary.end = NowSeconds();
  summary.duration_ms = 0;
  summary.exit_status = -1;
  summary.ended = how.empty() ? std::string("unknown") : base::CutBytes(how, kReasonLimit);
  summary.report_sent = false;
  summary.report_accepted = false;
  summary.core_code = 0;
  summary.core_error.clear();
  summary.backend_reached = false;
  summary.update_check.last = StepResult::kNotRun;
  summary.certificate_renewal.last = StepResult::kNotRun;
  CountPass(&summary, false);
  const int64_t end = summary.end;
  return WriteStatus(std::move(summary), end);
}

Error WriteStatus(PassSummary summary, int64_t observed_at) {
  auto [record, record_err] = LoadInstallerRecord();
  summary.installer = record;
  // A refusal is about the waiting program: once none waits, it is history.
  if (!summary.update_pending) summary.installer.refused.clear();
  UpdateSinceTimes(&summary, observed_at != 0 ? observed_at : NowSeconds());
  Error first = record_err;
  if (Error err = os::WriteFileAtomic(SummaryPath(), EncodeSummary(summary), kFileMode); err && !first) first = err;
  struct stat dir {};
  if (::stat(TextfileDir().c_str(), &dir) == 0 && S_ISDIR(dir.st_mode)) {
    // The service's umask (0027) would hide a new metrics file from the
    // exporter's user.
    os::WriteOptions exact{.mode = kFileMode, .exact = true};
    if (Error err = os::WriteFileAtomic(MetricsPath(), RenderMetrics(summary), exact); err && !first) first = err;
  }
  return first;
}

Error RecordInstall(const std::string& version, const std::string& md5) {
  return UpdateInstallerRecord([&](InstallerRecord* r, PassSummary* s) {
    ++r->installs;
    r->last_install = NowSeconds();
    r->refused.clear();
    s->program_version = version;
    s->program_md5 = md5;
    s->update_pending = false;
    s->update_refused.clear();
    s->update_waiting.clear();
  });
}

Error RecordRollback(const RollbackDetails& details) {
  return UpdateInstallerRecord([&](InstallerRecord* r, PassSummary* s) {
    ++r->rollbacks;
    r->last_rollback = NowSeconds();
    r->rollback = details;
    r->rollback.why = base::CutBytes(details.why, kReasonLimit);
    s->program_version = details.to_version;
    s->program_md5 = details.to_md5;
  });
}

Error RecordRefusal(const std::string& why, bool remembered) {
  return UpdateInstallerRecord([&](InstallerRecord* r, PassSummary* s) {
    r->refused = base::CutBytes(why, kReasonLimit);
    // Remembered: the program is not fetched again, so nothing waits for it.
    s->update_pending = !remembered;
    s->update_refused = remembered ? r->refused : "";
  });
}

}  // namespace tovak::status
