#include "installer/after_pass.h"

#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "base/outcomes.h"
#include "installer/install_update.h"
#include "os/file_md5.h"
#include "os/files.h"
#include "os/host.h"
#include "os/pass_lock.h"
#include "os/process_exit.h"
#include "status/last_pass.h"
#include "update/program_digest.h"
#include "update/program_files.h"
#include "update/update_record.h"

namespace tovak::installer {
namespace {

using update::UpdateRecord;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

bool IsNumber(const std::string& text) {
  return !text.empty() && text.size() < 4 && text.find_first_not_of("0123456789") == std::string::npos;
}

// A pass's end by one of the agent's exit statuses, as the record keeps it.
std::string Exited(int status) { return "exited " + std::to_string(status); }

// How a pass ended, as the record keeps it: "exited <status>", "killed <signal>",
// "dumped <signal>" or "timeout". Empty when systemd's values name no end of a
// program (it was never started, or the values are not systemd's).
std::string PassEnd(const PassOutcome& o) {
  if (o.service_result == "timeout") return "timeout";
  if (o.exit_code == "exited" && IsNumber(o.exit_status)) return Exited(std::atoi(o.exit_status.c_str()));
  if ((o.exit_code == "killed" || o.exit_code == "dumped") && !o.exit_status.empty() &&
      o.exit_status.find_first_of(" \t\r\n") == std::string::npos && o.exit_status.size() < 16) {
    return o.exit_code + " " + o.exit_status;
  }
  return "";
}

// systemd's stop (systemctl stop, shutdown, the package's prerm) or an
// interrupt: says nothing about the program, so no verdict. The unit's
// timeout also ends with TERM, but PassEnd names it "timeout".
bool IsStop(const std::string& end) { return end == "killed TERM" || end == "killed INT"; }

// The pass limit struck while the pass waited on the network: a stalled
// server, which says nothing about the program either.
bool IsNetworkStall(const std::string& end) {
  return end == Exited(base::kExitPassLimitOnNetwork);
}

// A first pass that ended like this sends the program back: a signal, a core
// dump, the unit's timeout or the agent's own pass limit always; a panic
// (status 2) only when the previous program's last pass went well (0 or 1) -
// a broken state file ends every program's pass with 2.
bool WorseThanBefore(const std::string& end, const std::string& previous_end) {
  if (end == "timeout" || end.rfind("killed ", 0) == 0 || end.rfind("dumped ", 0) == 0) return true;
  if (end == Exited(base::kExitPassLimit)) return true;
  return end == Exited(base::kExitNeedsAttention) &&
         (previous_end == Exited(base::kExitOk) || previous_end == Exited(base::kExitFailed));
}

std::string Named(const std::string& version, const std::string& md5) {
  return "version " + (version.empty() ? std::string("unknown") : version) + " (MD5 " + md5 + ")";
}

// Puts the kept previous program back in one rename; the refused program is
// remembered first, so a kill in between is finished by the next run. With
// `refuse` false (the record of the first pass was lost) the program is not
// refused: the channel offers it again and its next first pass is watched.
std::string RollBack(UpdateRecord record, const std::string& end, bool refuse = true) {
  const std::string refused = Named(record.InstalledVersion, record.InstalledMD5);
  status::RollbackDetails details{.from_version = record.InstalledVersion, .from_md5 = record.InstalledMD5};
  const std::string old = update::OldProgramPath();
  const std::string verdict = refuse ? "; its MD5 will not be installed again" : "; not refused, its first pass was not recorded";
  if (refuse && !record.IsRefused(record.InstalledMD5)) {
    update::NoteRefusal(&record, {record.InstalledMD5, "", ""}, update::RefusalKind::kProgram,
                        "it was rolled back on this machine", std::time(nullptr));
  }
  std::string old_md5 = os::HashFileMD5(old).value;
  if (record.PreviousMD5.empty() || old_md5 != record.PreviousMD5) {
    record.FirstPassPending = false;
    record.LastPassMD5 = record.InstalledMD5;
    record.LastPassEnd = end;
    base::Error err = SaveUpdateRecord(record);
    return "Cannot roll back " + refused + " after its first pass ended with " + end + ": " + old +
           (old_md5.empty() ? " is missing" : " is not the previous program") + verdict +
           (err ? " (not recorded: " + err.text() + ")" : "");
  }
  if (base::Error err = SaveUpdateRecord(record)) return "Not rolling back " + refused + ": " + err.text();
  if (::rename(old.c_str(), update::ProgramPath().c_str()) != 0) {
    return "Not rolling back " + refused + ": " + base::ErrnoError("rename " + old, errno).text();
  }
  os::SyncParentDirectory(update::ProgramPath());
  (void)update::RecordProgramMD5(old_md5);
  const std::string restored = Named(record.PreviousVersion, record.PreviousMD5);
  record.FirstPassPending = false;
  record.InstalledMD5 = record.PreviousMD5;
  record.InstalledVersion = record.PreviousVersion;
  // The previous program's own last pass stays the one to compare with.
  record.LastPassMD5 = record.PreviousMD5;
  record.LastPassEnd = record.PreviousLastEnd;
  base::Error err = SaveUpdateRecord(record);
  // Rolled back: the one place a rollback succeeds.
  std::string line = "Rolled back to " + restored + ": " + refused + " ended its first pass with " + end + verdict +
                     (err ? " (not recorded: " + err.text() + ")" : "");
  details.to_version = record.InstalledVersion;
  details.to_md5 = record.InstalledMD5;
  details.why = "its first pass ended with " + end + verdict;
  if (base::Error status_err = status::RecordRollback(details)) {
    line += "\nStatus not updated: " + status_err.text();
  }
  return line;
}

// With the record lost, the files still tell what a rollback needs: a bad end
// with a kept .old that is another program than the installed one may have
// been a new program's first pass, so the previous program comes back.
bool RollBackWithoutRecord(const std::string& end, const std::string& md5, UpdateRecord* record) {
  std::string old_md5 = os::HashFileMD5(update::OldProgramPath()).value;
  if (!WorseThanBefore(end, "") || md5.empty() || old_md5.empty() || old_md5 == md5) return false;
  record->InstalledMD5 = md5;
  record->PreviousMD5 = old_md5;
  record->FirstPassPending = true;
  return true;
}

// The verdict on the pass that ended, recorded; the line that says it.
std::string Judge(UpdateRecord record, const std::string& end, bool record_lost) {
  std::string md5 = update::ProgramMD5();
  const bool first_pass = record.FirstPassPending && !md5.empty() && md5 == record.InstalledMD5;
  if (IsStop(end) || IsNetworkStall(end)) {
    return std::string(IsStop(end) ? "Pass stopped (" : "Pass ended at its time limit while waiting on the network (") +
           end + ")" +
           (first_pass ? ": no verdict on " + Named(record.InstalledVersion, md5) + ", its next pass decides"
                       : ": not recorded");
  }
  if (record_lost && RollBackWithoutRecord(end, md5, &record)) return RollBack(record, end, false);
  std::string line;
  if (first_pass) {
    if (WorseThanBefore(end, record.PreviousLastEnd) || record.IsRefused(md5)) return RollBack(record, end);
    record.FirstPassPending = false;
    line = "Kept " + Named(record.InstalledVersion, md5) + ": its first pass ended with " + end;
  } else {
    // Another program than the one installed (replaced by hand or by a package) is not watched.
    record.FirstPassPending = false;
    line = "Pass ended with " + end;
  }
  record.LastPassMD5 = md5;
  record.LastPassEnd = end;
  if (base::Error save_err = SaveUpdateRecord(record)) return line + " (not recorded: " + save_err.text() + ")";
  return line;
}

}  // namespace

PassOutcome OutcomeFromEnvironment() { return {Env("SERVICE_RESULT"), Env("EXIT_CODE"), Env("EXIT_STATUS")}; }

std::string AfterPass(const PassOutcome& outcome) {
  if (outcome.service_result.empty() && outcome.exit_code.empty()) {
    return "No pass outcome (SERVICE_RESULT, EXIT_CODE and EXIT_STATUS are set by systemd after a pass): nothing changed";
  }
  const std::string end = PassEnd(outcome);
  if (end.empty()) {
    return "No program ended (SERVICE_RESULT=" + outcome.service_result + " EXIT_CODE=" + outcome.exit_code +
           " EXIT_STATUS=" + outcome.exit_status + "): nothing changed";
  }
  if (base::Error err = os::HoldPassLockWithin(os::Scaled(kLockWait))) {
    return "Pass ended with " + end + ", not recorded: " + err.text();
  }
  // A pass ended by a signal or the unit's timeout wrote no summary of its
  // own: the summary and metrics say how it ended, before any verdict on it.
  std::string status_note;
  if (end.rfind("exited ", 0) != 0) {
    if (base::Error err = status::RecordUnfinishedPass(end)) status_note = "\nStatus not updated: " + err.text();
  }
  const std::string removed = RemoveLeftovers();
  std::string note;
  UpdateRecord record = update::LoadUpdateRecordOrSetAside(&note);
  std::string line = WithNote(WithNote(Judge(record, end, !note.empty()), note), removed) + status_note;
  // Then the download this pass found published, if any: the next start is
  // the new program's first pass.
  std::string installed = InstallHeld();
  return installed.empty() ? line : line + "\n" + installed;
}

}  // namespace tovak::installer
