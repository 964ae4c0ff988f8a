// Writing the status files: the last-pass summary (status/summary.h) and, when
// the node exporter's textfile directory exists, the metrics
// (status/metrics.h), with the installer's counters (status/installer_record.h)
// in both. The pass writes them at its end; the update installer rewrites them
// after an install, a refusal or a rollback.
#pragma once

#include <string>

#include "base/error.h"
#include "status/installer_record.h"
#include "status/metrics.h"
#include "status/summary.h"

namespace tovak::status {

// Takes the installer record from its file, then replaces the summary and,
// when the textfile directory exists, the metrics file, each in one atomic
// step. The first failure is returned; a failure leaves the old file whole.
base::Error WriteStatus(PassSummary summary);

// The update installer's entry points. Each counts the event in the installer
// record, then rewrites the summary (the last pass's facts kept, the program
// brought up to date) and the metrics. version and md5 name the program that
// runs from now on: the one installed, or the one taken back.
base::Error RecordInstall(const std::string& version, const std::string& md5);
base::Error RecordRollback(const std::string& version, const std::string& md5);
// The waiting program was not installed; it stays pending.
base::Error RecordRefusal(const std::string& why);

}  // namespace tovak::status
