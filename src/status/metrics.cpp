/*
 * Renders a PassSummary as one block of metrics text, and names and deletes the two files that
 * hold this machine's series in the textfile directory. RenderMetrics goes through the summary
 * once, opening each family in a MetricsText and adding its samples at once, so the order of the
 * code is the order of the output. A family whose fact is unknown is left out where a 0 would
 * mislead. Rendering touches no file: the caller writes the text.
 */
#include "status/metrics.h"

#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text.h"
#include "environments.h"
#include "os/files.h"
#include "os/host.h"

namespace tovak::status {
namespace {

constexpr char kMetricsName[] = "tovakagent.prom";
// The package's postinst writes it; it says this machine should report.
constexpr char kPackageMarkerName[] = "tovakagent-package.prom";

// A label value between double quotes, escaped as the text format asks.
std::string Label(std::string_view value) {
  std::string out = "\"";
  // Each character is replaced on its own in a single pass, so an added backslash is not escaped a
  // second time: the value a"b\c comes out as "a\"b\\c". The value is made valid UTF-8 first
  // because the text format is UTF-8 throughout.
  for (char c : base::ToValidUTF8(value)) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Builds the text by appending. Sample takes its metric name from the last Family call, so Family
// must come first, and a family's samples must all be added before the next one starts: the format
// wants the lines of one metric together.
class MetricsText {
 public:
  // Starts a metric family with its HELP and TYPE lines.
  MetricsText& Family(const std::string& name, const std::string& type, const std::string& help) {
    name_ = name;
    text_ += "# HELP " + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
    return *this;
  }
  MetricsText& Sample(const std::string& value, const std::string& labels = "") {
    // The labels come in ready to use, with their values quoted and joined by commas; only the
    // braces are added here. An empty string gives no braces at all, as in "name 5".
    text_ += name_ + (labels.empty() ? "" : "{" + labels + "}") + " " + value + "\n";
    return *this;
  }
  MetricsText& Sample(int64_t value, const std::string& labels = "") { return Sample(std::to_string(value), labels); }
  std::string text() const { return text_; }

 private:
  std::string name_;
  std::string text_;
};

std::string ModuleLabels(const std::string& name, const std::string& type) {
  return "module=" + Label(name) + ",type=" + Label(type);
}

// A metric value in seconds, with the milliseconds as three decimals.
std::string MillisAsSeconds(int64_t millis) {
  millis = std::max<int64_t>(millis, 0);
  // Adding 1000 and dropping the first digit keeps the leading zeros: 2005 ms leaves 5, which
  // becomes 1005 and then "005", so the result is "2.005" and not "2.5". A negative duration,
  // raised to 0 above, gives "0.000".
  std::string digits = std::to_string(millis % 1000 + 1000).substr(1);
  return std::to_string(millis / 1000) + "." + digits;
}

}  // namespace

std::string TextfileDir() { return os::TextfileDir(); }
std::string MetricsPath() { return TextfileDir() + "/" + kMetricsName; }

std::string RenderMetrics(const PassSummary& s) {
  MetricsText m;
  // An end of 0 means that no pass is on record, as when no summary could be read. The samples
  // below would then show times of 0 and a disabled machine as if they were facts.
  if (s.end != 0) {
    // A pass the installer saw end has no start or exit status of its own.
    if (s.start != 0) {
      m.Family("tovakagent_last_pass_start_timestamp_seconds", "gauge", "When the last pass started, in Unix time.")
          .Sample(s.start);
    }
    m.Family("tovakagent_last_pass_end_timestamp_seconds", "gauge", "When the last pass ended, in Unix time.")
        .Sample(s.end);
    if (s.start != 0) {
      m.Family("tovakagent_last_pass_duration_seconds", "gauge", "How long the last pass took.")
          .Sample(MillisAsSeconds(s.duration_ms));
    }
    // RecordUnfinishedPass sets -1, which is no status a program can end with; the completed gauge
    // below tells of such a pass instead.
    if (s.exit_status >= 0) {
      m.Family("tovakagent_last_pass_exit_status", "gauge", "Exit status of the last pass (0 success).")
          .Sample(s.exit_status);
    }
    m.Family("tovakagent_last_pass_completed", "gauge",
             "1 when the agent ended the last pass itself; 0 when it was stopped (pass limit, signal, timeout).")
        .Sample(s.Completed() ? 1 : 0);
    m.Family("tovakagent_last_successful_pass_timestamp_seconds", "gauge",
             "When the last successful pass (status 0, the backend reached and its report accepted) ended, in Unix "
             "time; 0 never.")
        .Sample(s.last_success);
    m.Family("tovakagent_machine_enabled", "gauge", "1 when the machine was enabled at the end of the last pass.")
        .Sample(s.enabled ? 1 : 0);
  }
  // Only an enabled pass reports; an inactive one has no core code to show.
  if (s.report_sent) {
    // core_code is 0 for success but also when no report was sent, so a sample without a report
    // would read as a success.
    m.Family("tovakagent_last_pass_core_code", "gauge", "Core code of the last execution report (0 success).")
        .Sample(s.core_code);
    m.Family("tovakagent_last_pass_report_accepted", "gauge", "1 when the backend accepted the last execution report.")
        .Sample(s.report_accepted ? 1 : 0);
  }
  if (!s.lines.empty()) {
    // One series per module and type: a module listed twice keeps its first line.
    std::vector<const ModuleLine*> lines;
    // The format allows a metric name with the same labels just once, and a second such sample
    // could get the whole file turned away. The pointers kept in lines point into s.lines, which
    // does not change during the call.
    std::set<std::pair<std::string, std::string>> seen;
    for (const auto& l : s.lines) {
      if (seen.insert({l.name, l.type}).second) lines.push_back(&l);
    }
    // Writes one header and then one sample per kept line, so the four families below cover the
    // same modules. value turns a line into the finished number text, which lets exit codes, times
    // and durations share the loop.
    auto family = [&](const std::string& name, const std::string& help, auto value) {
      m.Family(name, "gauge", help);
      for (const ModuleLine* l : lines) m.Sample(value(*l), ModuleLabels(l->name, l->type));
    };
    family("tovakagent_last_pass_module_exit_code",
           "Exit code of each module line of the last report that reached the modules (type I install or run, U "
           "uninstall); what success is depends on the module.",
           [](const ModuleLine& l) { return std::to_string(l.exit_code); });
    family("tovakagent_module_failed",
           "1 when the module line failed: it carries an error text or an exit code other than its module's success, "
           "and no known host condition explains it.",
           [](const ModuleLine& l) { return std::to_string(LineFailed(l) ? 1 : 0); });
    family("tovakagent_module_last_run_timestamp_seconds", "When the pass that ran the module line ended, in Unix time.",
           [](const ModuleLine& l) { return std::to_string(l.run_at); });
    family("tovakagent_module_duration_seconds", "How long the module line took in the last pass that ran it.",
           [](const ModuleLine& l) { return MillisAsSeconds(l.duration_ms); });
  }
  if (!s.counters.modules.empty()) {
    m.Family("tovakagent_module_failures_total", "counter", "Passes in which the module line failed.");
    // The counts are gone through twice, because the samples of one metric have to stay under
    // their own header. They come from the counters and not from the lines, so a module that is
    // gone from the report keeps its total.
    for (const auto& c : s.counters.modules) m.Sample(c.failures, ModuleLabels(c.name, c.type));
    m.Family("tovakagent_module_consecutive_failures", "gauge",
             "Passes in a row, up to the last pass that reached the modules, in which the module line failed.");
    for (const auto& c : s.counters.modules) m.Sample(c.consecutive_failures, ModuleLabels(c.name, c.type));
  }
  // A 0 here would read as a certificate that expired in 1970.
  if (s.certificate_not_after != 0) {
    m.Family("tovakagent_certificate_not_after_timestamp_seconds", "gauge",
             "When the machine certificate expires, in Unix time.")
        .Sample(s.certificate_not_after);
  }
  if (s.inventory_last_submitted != 0) {
    m.Family("tovakagent_inventory_last_submitted_timestamp_seconds", "gauge",
             "When the inventory was last sent to the backend, in Unix time.")
        .Sample(s.inventory_last_submitted);
  }
  // Always there, so that every alert can carry the machine id ("" when unknown).
  m.Family("tovakagent_machine_info", "gauge", "The machine id the backend knows this machine by.")
      .Sample(1, "machine_id=" + Label(s.machine_id));
  m.Family("tovakagent_build_info", "gauge",
           "The running agent program: version, update channel and the libraries it runs on.")
      .Sample(1, "version=" + Label(s.program_version) + ",channel=" + Label(s.update_channel) +
                     ",openssl=" + Label(s.libraries.openssl) + ",libcurl=" + Label(s.libraries.libcurl) +
                     ",nghttp2=" + Label(s.libraries.nghttp2) + ",zlib=" + Label(s.libraries.zlib) +
                     ",glibc=" + Label(s.libraries.glibc) + ",libstdcxx=" + Label(s.libraries.libstdcxx));
  m.Family("tovakagent_update_pending", "gauge", "1 when a downloaded program waits to be installed.")
      .Sample(s.update_pending ? 1 : 0);
  m.Family("tovakagent_update_refused", "gauge",
           "1 when the installer refused the waiting program, or the channel's program is refused on this machine.")
      .Sample(s.RefusedReason().empty() ? 0 : 1);
  m.Family("tovakagent_update_rollout_waiting", "gauge",
           "1 when the channel's release is rolled out to a share of machines that does not include this one yet.")
      .Sample(s.update_waiting.empty() ? 0 : 1);
  // The since-times are written at 0 too, so the end of a condition shows as a return to 0 and not
  // as a vanished series. An age worked out from them makes sense only where the value is not 0.
  m.Family("tovakagent_update_pending_since_timestamp_seconds", "gauge",
           "Since when the downloaded program has waited, in Unix time; 0 when none waits.")
      .Sample(s.update_pending_since);
  m.Family("tovakagent_update_refused_since_timestamp_seconds", "gauge",
           "Since when the installer has refused the waiting program, in Unix time; 0 when it has not.")
      .Sample(s.update_refused_since);
  m.Family("tovakagent_update_check_failing_since_timestamp_seconds", "gauge",
           "Since when the update check has failed in every pass that ran it, in Unix time; 0 when it has not.")
      .Sample(s.update_check.failing_since);
  m.Family("tovakagent_certificate_renewal_failing_since_timestamp_seconds", "gauge",
           "Since when the certificate renewal has failed in every pass that tried it, in Unix time; 0 when it has "
           "not.")
      .Sample(s.certificate_renewal.failing_since);
  m.Family("tovakagent_enrolment_waiting_since_timestamp_seconds", "gauge",
           "Since when the passes have ended with the machine not enabled, in Unix time; 0 when it is enabled.")
      .Sample(s.enrolment_waiting_since);
  // An offset of 0 means a clock that agrees with the backend, so an unmeasured one gets no
  // sample.
  if (s.clock.measured) {
    m.Family("tovakagent_clock_offset_seconds", "gauge",
             "How far this machine's clock is ahead of the backend's (negative: behind), from the Date header of the "
             "backend's last answer.")
        .Sample(s.clock.offset_seconds);
  }
  if (!s.agent_config_digest.empty()) {
    m.Family("tovakagent_agent_config_info", "gauge", "The SHA-256 digest of the agent configuration last fetched.")
        .Sample(1, "digest=" + Label(s.agent_config_digest));
  }
  if (!s.inventory_condition.empty()) {
    m.Family("tovakagent_inventory_condition", "gauge",
             "1 while a known condition of the host keeps the inventory from being collected; the cause says which.")
        .Sample(1, "cause=" + Label(s.inventory_condition));
  }
  m.Family("tovakagent_passes_total", "counter", "Passes by outcome, with the reason of a failure.");
  // i indexes both kPassReasons and counters.passes, so the two must keep the same order. Reasons
  // with a count of 0 are written too, which gives each counter its series before the first such
  // pass.
  for (size_t i = 0; i < std::size(kPassReasons); ++i) {
    m.Sample(s.counters.passes[i],
             std::string("outcome=") + (i == kReasonOk ? "\"success\"" : "\"failure\"") +
                 ",reason=" + Label(kPassReasons[i]));
  }
  m.Family("tovakagent_consecutive_failed_passes", "gauge", "Passes in a row that were no success.")
      .Sample(s.counters.consecutive_failed);
  m.Family("tovakagent_installer_installs_total", "counter", "Programs the update installer installed.")
      .Sample(s.installer.installs);
  m.Family("tovakagent_installer_rollbacks_total", "counter", "Programs the update installer took back.")
      .Sample(s.installer.rollbacks);
  if (s.release.signed_releases) {
    m.Family("tovakagent_release", "gauge", "The release number below which this machine takes no release.")
        .Sample(s.release.installed);
    m.Family("tovakagent_release_trust_info", "gauge",
             "The current key set's version and the release key that signed the installed release.")
        .Sample(1, "key_set=" + Label(std::to_string(s.release.key_set)) + ",signed_by=" + Label(s.release.signed_by));
    m.Family("tovakagent_release_channel_behind", "gauge",
             "1 while the channel's current release is not newer than this machine's.")
        .Sample(s.release.waiting ? 1 : 0);
    m.Family("tovakagent_release_channel_behind_since_timestamp_seconds", "gauge",
             "Since when the channel's current release has not been newer than this machine's, in Unix time; 0 when "
             "it is newer.")
        .Sample(s.channel_behind_since);
    if (s.release.waiting) {
      m.Family("tovakagent_release_channel", "gauge", "The channel's current release, while it is behind this machine.")
          .Sample(s.release.channel_release);
    }
  }
  return m.text();
}

std::string PackageMarkerPath() { return TextfileDir() + "/" + kPackageMarkerName; }

base::Error RemoveMetrics() {
  // Both removals run before either result is looked at, so a failure on the first file does not
  // leave the second behind. When both fail, the metrics file's error is the one returned.
  base::Error metrics = os::RemoveFile(MetricsPath(), os::Missing::kFine);
  base::Error marker = os::RemoveFile(PackageMarkerPath(), os::Missing::kFine);
  return metrics ? metrics : marker;
}

}  // namespace tovak::status
