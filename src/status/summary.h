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
  int64_t duration_ms = 0;
  int64_t run_at = 0;  // Unix seconds: the end of the pass that ran it

  friend bool operator==(const ModuleLine&, const ModuleLine&) = default;
};

// A line failed when it carries an error text or its module's own success
// code is not its exit code: system-monitor's install answers 1 on success,
// every other line 0.
bool LineFailed(const ModuleLine& line);

// The versions of the libraries the transport runs on; "" when not known.
struct Libraries {
  std::string openssl;
  std::string libcurl;
  std::string nghttp2;
  std::string zlib;
  std::string glibc;
  std::string libstdcxx;

  friend bool operator==(const Libraries&, const Libraries&) = default;
};

// What the machine takes as releases: with signed releases, its release
// floor, the key that signed the installed release, the current key set's
// version, and the channel's release while the channel is behind the machine.
struct ReleaseTrust {
  bool signed_releases = false;
  int64_t installed = 0;
  std::string signed_by;
  int64_t key_set = 0;
  bool waiting = false;  // the channel's current release is not newer than the machine's
  int64_t channel_release = 0;

  friend bool operator==(const ReleaseTrust&, const ReleaseTrust&) = default;
};

// How the last pass ended.
inline constexpr char kEndedByItself[] = "exit";          // the agent ended it and wrote the summary
inline constexpr char kEndedAtPassLimit[] = "pass limit";  // the agent stopped it at its time limit

// Unix times are whole seconds; 0 stands for "none" (no pass recorded yet,
// no readable certificate, no inventory sent).
struct PassSummary {
  std::string machine_id;
  bool enabled = false;
  std::string execution_uuid;
  int64_t start = 0;
  int64_t end = 0;
  int64_t duration_ms = 0;
  // -1 when the program did not exit by itself (killed, core dump, timeout).
  int64_t exit_status = 0;
  // kEndedByItself, kEndedAtPassLimit, or how the installer saw it end ("killed KILL").
  std::string ended = kEndedByItself;
  int64_t last_success = 0;
  bool report_sent = false;
  bool report_accepted = false;
  int64_t core_code = 0;
  std::string core_error;
  // The lines of the last pass that reached the modules: a pass that did not
  // keeps the earlier ones, each with the time it ran.
  std::vector<ModuleLine> lines;
  int64_t certificate_not_after = 0;
  int64_t inventory_last_submitted = 0;
  std::string program_version;
  std::string program_md5;
  std::string update_channel;
  Libraries libraries;
  bool update_pending = false;
  InstallerRecord installer;
  ReleaseTrust release;

  // The agent ended the pass itself (the pass limit is no such end).
  bool Completed() const { return ended == kEndedByItself; }
  // Status 0 and, when a report was sent, the report accepted.
  bool Succeeded() const { return Completed() && exit_status == 0 && (!report_sent || report_accepted); }

  friend bool operator==(const PassSummary&, const PassSummary&) = default;
};

// /opt/tovakagent/etc/last_pass.json
std::string SummaryPath();

// The summary as compact JSON with every key always written, and back.
std::string EncodeSummary(const PassSummary& summary);
base::Result<PassSummary> DecodeSummary(std::string_view text);

// The summary on disk, read through the capped regular-file reader.
base::Result<PassSummary> ReadSummary();

// Brings forward from the previous summary what a pass did not learn again:
// the time of the last successful pass and, when the pass never reached the
// modules (no lines), the module lines. Lines of this pass get its end as
// their time.
void KeepLastKnown(const PassSummary& previous, PassSummary* summary);

}  // namespace tovak::status
