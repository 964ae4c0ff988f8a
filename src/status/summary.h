// The last-pass summary beside the state files (last_pass.json): what an
// operator reads about a machine without asking the backend. Written for
// reading only: nothing the agent does depends on it.
#pragma once

#include <array>
#include <cstdint>
#include <iterator>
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
  // A known condition of the host that explains the line's failure and that
  // no one can act on in the agent ("dmidecode finds no system information"):
  // the line then does not count as failed. "" for none.
  std::string condition;

  friend bool operator==(const ModuleLine&, const ModuleLine&) = default;
};

// A line failed when it carries an error text or its module's own success
// code is not its exit code (system-monitor's install answers 1 on success,
// every other line 0), unless a host condition explains it.
bool LineFailed(const ModuleLine& line);

// How a step of the pass that is watched across passes went: the update
// check, the certificate renewal.
enum class StepResult { kNotRun, kOk, kFailed };

struct WatchedStep {
  StepResult last = StepResult::kNotRun;
  std::string error;  // the failure of the last pass that ran the step and failed
  // When the unbroken row of failures began (passes that do not run the step
  // do not break it); 0 when the step is not failing.
  int64_t failing_since = 0;

  friend bool operator==(const WatchedStep&, const WatchedStep&) = default;
};

// The backend's clock against this machine's, from the Date header of its
// answers: offset_seconds is how far this machine is ahead (negative behind).
struct ClockReading {
  bool measured = false;
  int64_t offset_seconds = 0;
  int64_t measured_at = 0;  // Unix seconds by this machine's clock

  friend bool operator==(const ClockReading&, const ClockReading&) = default;
};

// Per module line (name and type): failed passes in all, and in a row up to
// the last pass that reached the modules.
struct ModuleCount {
  std::string name;
  std::string type;
  int64_t failures = 0;
  int64_t consecutive_failures = 0;

  friend bool operator==(const ModuleCount&, const ModuleCount&) = default;
};

// Why a pass ended as it did: a short, fixed set, so that a metric label
// made of it stays bounded. kPassOk alone is a success.
inline constexpr char kPassOk[] = "ok";
inline constexpr char kPassBackendUnreachable[] = "backend_unreachable";  // no answer the pass could use
inline constexpr char kPassReportNotAccepted[] = "report_not_accepted";   // rejected, or no answer
inline constexpr char kPassAgentConfFailed[] = "agent_conf_failed";      // configuration fetch or parse
inline constexpr char kPassLimit[] = "pass_limit";
inline constexpr char kPassUnfinished[] = "unfinished";  // killed, dumped core, the unit's timeout
inline constexpr char kPassAborted[] = "aborted";        // an unexpected abort (status 2)
inline constexpr char kPassFailed[] = "failed";          // any other failure
inline constexpr const char* kPassReasons[] = {kPassOk,         kPassBackendUnreachable, kPassReportNotAccepted,
                                               kPassAgentConfFailed, kPassLimit,         kPassUnfinished,
                                               kPassAborted,    kPassFailed};
enum PassReason : size_t {
  kReasonOk,
  kReasonBackendUnreachable,
  kReasonReportNotAccepted,
  kReasonAgentConfFailed,
  kReasonPassLimit,
  kReasonUnfinished,
  kReasonAborted,
  kReasonFailed,
};

// Counts kept across passes in the summary. A summary that cannot be read
// starts them again at 0, which Prometheus reads as a counter reset.
struct PassCounters {
  std::array<int64_t, std::size(kPassReasons)> passes{};  // by reason, in the order of kPassReasons
  int64_t consecutive_failed = 0;         // passes in a row that were no success
  std::vector<ModuleCount> modules;

  friend bool operator==(const PassCounters&, const PassCounters&) = default;
};

// The number of module lines counted: the agent knows six modules, each
// with an install and an uninstall line, and the inventory line.
inline constexpr size_t kMaxModuleCounts = 32;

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
  // Why the channel's program is refused on this machine (not downloaded
  // again, so not pending), and why it waits for its rollout share.
  std::string update_refused;
  std::string update_waiting;
  InstallerRecord installer;
  // An answer of the backend that the pass could use came: the configuration,
  // the report's acceptance, or on a machine not yet enabled the enabled or
  // activation check.
  bool backend_reached = false;
  // When the waiting program was first seen waiting, and first refused; 0 when none waits or none was refused.
  int64_t update_pending_since = 0;
  int64_t update_refused_since = 0;
  // The first pass of the present unbroken row of passes that ended not enabled; 0 when enabled.
  int64_t enrolment_waiting_since = 0;
  // Since when the channel's release has been behind the machine's; 0 when it is not.
  int64_t channel_behind_since = 0;
  WatchedStep update_check;
  WatchedStep certificate_renewal;
  ClockReading clock;
  // SHA-256 of the agent configuration last fetched, as its record encodes.
  std::string agent_config_digest;
  // Why the inventory cannot be collected on this host, when a known host
  // condition explains it; "" otherwise.
  std::string inventory_condition;
  PassCounters counters;
  ReleaseTrust release;

  // The agent ended the pass itself (the pass limit is no such end).
  bool Completed() const { return ended == kEndedByItself; }
  // Why the update is refused: the installer's reason for the waiting
  // download, or the pass's for a published program it does not fetch; "" when none is.
  const std::string& RefusedReason() const { return update_pending ? installer.refused : update_refused; }
  // Status 0, an answer from the backend and, when a report was sent, the report accepted.
  bool Succeeded() const {
    return Completed() && exit_status == 0 && backend_reached && (!report_sent || report_accepted);
  }
  // One of kPassReasons, as its index there.
  size_t Reason() const;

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
// the time of the last successful pass, of the last inventory sent, the
// clock reading, the configuration digest, the since-times and counters and,
// when the pass never reached the modules (no lines), the module lines. Lines
// of this pass get its end as their time. Then counts the pass (CountPass).
void KeepLastKnown(const PassSummary& previous, PassSummary* summary);

// Counts the pass of this summary in its counters: by Reason(), the row of
// failed passes and, when reached_modules, each module line.
void CountPass(PassSummary* summary, bool reached_modules);

// Brings the since-times up to date with the summary's facts at time now:
// a condition that holds keeps its time or starts at now, one that does not
// goes back to 0.
void UpdateSinceTimes(PassSummary* summary, int64_t now);

}  // namespace tovak::status
