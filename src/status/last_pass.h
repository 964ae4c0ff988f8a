// Writing the status files: the last-pass summary (status/summary.h) and, when
// the node exporter's textfile directory exists, the metrics
// (status/metrics.h), with the installer's counters (status/installer_record.h)
// in both. The pass writes them at its end; the update installer rewrites them
// after an install, a refusal or a rollback.
#pragma once

#include <cstdint>

#include <string>

#include "base/error.h"
#include "status/installer_record.h"
#include "status/metrics.h"
#include "status/summary.h"

namespace tovak::status {

// Takes the installer record from its file, brings the since-times up to
// date (UpdateSinceTimes: a condition first seen now dates from observed_at,
// the end of the pass it was seen in, or from now when that is 0), then
// replaces the summary and, when the textfile directory exists, the metrics
// file, each in one atomic step. The first failure is returned; a failure
// leaves the old file whole.
base::Error WriteStatus(PassSummary summary, int64_t observed_at = 0);

// A pass's own summary (ended by itself or at the pass limit): what the pass
// did not learn again is kept from the previous summary and the pass counted
// (KeepLastKnown), then WriteStatus.
base::Error WritePassStatus(PassSummary summary);

// For the installer's --after-pass, when the pass ended without the agent
// being able to say so: killed by a signal, dumped core, stopped at the
// unit's timeout. how says so in a few words ("killed KILL", "dumped SEGV",
// "timeout"). The summary and metrics then show a pass that did not complete
// (exit status -1, no report, ended at this time) with the last known facts;
// it counts as a failed pass.
base::Error RecordUnfinishedPass(const std::string& how);

// The update installer's entry points. Each counts the event in the installer
// record, then rewrites the summary (the last pass's facts kept, the program
// brought up to date) and the metrics. version and md5 name the program that
// runs from now on: the one installed, or the one taken back.
base::Error RecordInstall(const std::string& version, const std::string& md5);
// A rollback, with the details kept for the summary: from which program to
// which (the to_ fields name the program that runs from now on), and why.
base::Error RecordRollback(const RollbackDetails& details);
// The waiting program was not installed; it stays pending unless the refusal
// is remembered (the program is then refused until the channel publishes another).
base::Error RecordRefusal(const std::string& why, bool remembered = false);

}  // namespace tovak::status
