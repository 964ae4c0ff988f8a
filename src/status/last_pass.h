// What an operator reads about a machine without asking the backend: the
// last-pass summary beside the state files (last_pass.json) and, when the
// node exporter's textfile directory exists, the same facts as Prometheus
// metrics (tovakagent.prom). The pass writes both at its end; the update
// installer rewrites them after an install, a refusal or a rollback. Both are
// written for reading only: nothing the agent does depends on them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace tovak::status {

// One result line of the last report (after the core line).
struct ModuleLine {
  std::string name;
  std::string type;  // "I" install or run, "U" uninstall
  int64_t exit_code = 0;
  std::string error;

  friend bool operator==(const ModuleLine&, const ModuleLine&) = default;
};

// The update installer's own record, kept in .installer_counters beside the
// state files; it outlives passes and programs.
struct InstallerRecord {
  int64_t installs = 0;       // programs installed
  int64_t rollbacks = 0;      // programs taken back
  int64_t last_install = 0;   // Unix seconds; 0: never
  int64_t last_rollback = 0;  // Unix seconds; 0: never
  std::string refused;        // why the waiting program was last refused; an install clears it

  friend bool operator==(const InstallerRecord&, const InstallerRecord&) = default;
};

// Unix times are whole seconds; 0 stands for "none" (no pass recorded yet,
// no readable certificate, no inventory sent).
struct PassSummary {
  std::string machine_id;
  bool enabled = false;
  int64_t start = 0;
  int64_t end = 0;
  int64_t duration_ms = 0;
  int64_t exit_status = 0;
  bool report_sent = false;
  bool report_accepted = false;
  int64_t core_code = 0;
  std::string core_error;
  std::vector<ModuleLine> lines;
  int64_t certificate_not_after = 0;
  int64_t inventory_last_submitted = 0;
  std::string program_version;
  std::string program_md5;
  std::string update_channel;
  bool update_pending = false;
  InstallerRecord installer;

  friend bool operator==(const PassSummary&, const PassSummary&) = default;
};

// /opt/tovakagent/etc/last_pass.json and .installer_counters; the textfile
// directory (build setting TOVAK_TEXTFILE_DIR) and tovakagent.prom in it.
std::string SummaryPath();
std::string InstallerRecordPath();
std::string TextfileDir();
std::string MetricsPath();

// The summary as compact JSON with every key always written, and back.
std::string EncodeSummary(const PassSummary& summary);
base::Result<PassSummary> DecodeSummary(std::string_view text);

// The metrics in Prometheus's text format, with HELP and TYPE lines.
std::string RenderMetrics(const PassSummary& summary);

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

// Deletes the metrics file (full removal): a removed machine leaves no series
// behind. A file that is not there is no failure.
base::Error RemoveMetrics();

}  // namespace tovak::status
