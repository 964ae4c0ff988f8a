// The last-pass summary beside the state files (last_pass.json): what an
// operator reads about a machine without asking the backend. Written for
// reading only: nothing the agent does depends on it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "status/installer_record.h"

namespace tovak::status {

// One result line of the last report (after the core line).
struct ModuleLine {
  std::string name;
  std::string type;  // "I" install or run, "U" uninstall
  int64_t exit_code = 0;
  std::string error;

  friend bool operator==(const ModuleLine&, const ModuleLine&) = default;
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

// /opt/tovakagent/etc/last_pass.json
std::string SummaryPath();

// The summary as compact JSON with every key always written, and back.
std::string EncodeSummary(const PassSummary& summary);
base::Result<PassSummary> DecodeSummary(std::string_view text);

}  // namespace tovak::status
