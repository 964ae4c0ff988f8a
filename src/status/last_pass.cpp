#include "status/last_pass.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <functional>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "base/clock.h"
#include "base/files.h"
#include "base/host.h"
#include "base/json.h"
#include "base/text.h"
#include "environments.h"

namespace tovak::status {
namespace {

using base::Error;
using base::json::RecordReader;
using base::json::Value;

constexpr char kSummaryPath[] = "/opt/tovakagent/etc/last_pass.json";
constexpr char kInstallerRecordPath[] = "/opt/tovakagent/etc/.installer_counters";
constexpr char kMetricsName[] = "tovakagent.prom";
// Readable by the node exporter, which runs as a user of its own.
constexpr mode_t kFileMode = 0644;
// A refusal's reason is cut like a report line's text.
constexpr size_t kRefusalLimit = 510;

// "" for 0, else RFC 3339 in UTC to the second.
std::string TimeText(int64_t unix_seconds) {
  if (unix_seconds == 0) return "";
  return base::FormatRFC3339UTC(base::TimePoint(std::chrono::seconds(unix_seconds)));
}

// A time key: "" is 0, anything else must be RFC 3339 in UTC to the second.
RecordReader::Setter TimeField(const std::string& key, int64_t* out) {
  return [key, out](const Value& v) {
    if (!v.is_string()) return Error("json: cannot unmarshal " + base::json::KindOf(v) + " into time " + key);
    const std::string& text = v.get_ref<const std::string&>();
    if (text.empty()) {
      *out = 0;
      return Error();
    }
    std::tm tm{};
    const char* rest = ::strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm);
    if (rest == nullptr || *rest != '\0') return Error("parsing time \"" + text + "\" of " + key);
    *out = static_cast<int64_t>(::timegm(&tm));
    return Error();
  };
}

Value InstallerJSON(const InstallerRecord& r) {
  return Value{{"installs", r.installs},
               {"rollbacks", r.rollbacks},
               {"last_install", TimeText(r.last_install)},
               {"last_rollback", TimeText(r.last_rollback)},
               {"refused", r.refused}};
}

RecordReader InstallerReader(InstallerRecord* r) {
  RecordReader reader("InstallerRecord");
  reader.Int("installs", &r->installs)
      .Int("rollbacks", &r->rollbacks)
      .Custom("last_install", TimeField("last_install", &r->last_install))
      .Custom("last_rollback", TimeField("last_rollback", &r->last_rollback))
      .Text("refused", &r->refused);
  return reader;
}

// The installer record; an empty one when there is no file yet.
base::Result<InstallerRecord> LoadInstallerRecord() {
  InstallerRecord record;
  if (!base::PathExists(InstallerRecordPath())) return record;
  auto [text, err] = base::ReadFile(InstallerRecordPath(), base::kSmallFileLimit);
  if (err) return {InstallerRecord{}, err};
  if (Error decode_err = InstallerReader(&record).DecodeText(text)) {
    return {InstallerRecord{}, decode_err.Prefixed(InstallerRecordPath() + ": ")};
  }
  return record;
}

// A label value between double quotes, escaped as the text format asks.
std::string Label(std::string_view value) {
  std::string out = "\"";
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

class MetricsText {
 public:
  // Starts a metric family with its HELP and TYPE lines.
  MetricsText& Family(const std::string& name, const std::string& type, const std::string& help) {
    name_ = name;
    text_ += "# HELP " + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
    return *this;
  }
  MetricsText& Sample(const std::string& value, const std::string& labels = "") {
    text_ += name_ + (labels.empty() ? "" : "{" + labels + "}") + " " + value + "\n";
    return *this;
  }
  MetricsText& Sample(int64_t value, const std::string& labels = "") { return Sample(std::to_string(value), labels); }
  std::string text() const { return text_; }

 private:
  std::string name_;
  std::string text_;
};

std::string Seconds(int64_t millis) {
  millis = std::max<int64_t>(millis, 0);
  std::string digits = std::to_string(millis % 1000 + 1000).substr(1);
  return std::to_string(millis / 1000) + "." + digits;
}

// Reads the summary (a missing or broken one gives way to an empty one: it is
// rewritten whole from what is known), lets change() bring it up to date and
// writes everything again. The installer record is written first: it is the
// one file nothing else can rebuild.
Error UpdateInstallerRecord(const std::function<void(InstallerRecord*, PassSummary*)>& change) {
  auto [record, record_err] = LoadInstallerRecord();
  if (record_err) return record_err;
  PassSummary summary;
  if (auto [text, read_err] = base::ReadFile(SummaryPath(), base::kSmallFileLimit); !read_err) {
    if (auto decoded = DecodeSummary(text); decoded.ok()) summary = std::move(decoded.value);
  }
  change(&record, &summary);
  if (Error err = base::WriteFileAtomic(InstallerRecordPath(), base::json::Encode(InstallerJSON(record)), kFileMode)) {
    return err;
  }
  return WriteStatus(std::move(summary));
}

int64_t NowSeconds() { return base::UnixMillis(base::Clock::now()) / 1000; }

}  // namespace

std::string SummaryPath() { return base::HostPath(kSummaryPath); }
std::string InstallerRecordPath() { return base::HostPath(kInstallerRecordPath); }
std::string TextfileDir() { return base::HostPath(TOVAK_BUILD_TEXTFILE_DIR); }
std::string MetricsPath() { return TextfileDir() + "/" + kMetricsName; }

std::string EncodeSummary(const PassSummary& s) {
  Value lines = Value::array();
  for (const auto& l : s.lines) {
    lines.push_back(Value{{"name", l.name}, {"type", l.type}, {"exit_code", l.exit_code}, {"error", l.error}});
  }
  Value installer = InstallerJSON(s.installer);
  installer.erase("refused");  // shown with the update it is about
  Value doc = {
      {"machine_id", s.machine_id},
      {"enabled", s.enabled},
      {"start", TimeText(s.start)},
      {"end", TimeText(s.end)},
      {"duration_ms", s.duration_ms},
      {"exit_status", s.exit_status},
      {"report",
       {{"sent", s.report_sent},
        {"accepted", s.report_accepted},
        {"core_code", s.core_code},
        {"core_error", s.core_error},
        {"lines", lines}}},
      {"certificate_not_after", TimeText(s.certificate_not_after)},
      {"inventory_last_submitted", TimeText(s.inventory_last_submitted)},
      {"program", {{"version", s.program_version}, {"md5", s.program_md5}, {"channel", s.update_channel}}},
      {"update", {{"pending", s.update_pending}, {"refused", s.installer.refused}}},
      {"installer", installer},
  };
  return base::json::Encode(doc);
}

base::Result<PassSummary> DecodeSummary(std::string_view text) {
  PassSummary s;
  auto line_reader = [](const Value& v, ModuleLine* l) {
    return RecordReader("ModuleLine")
        .Text("name", &l->name)
        .Text("type", &l->type)
        .Int("exit_code", &l->exit_code)
        .Text("error", &l->error)
        .Decode(v);
  };
  RecordReader reader("PassSummary");
  reader.Text("machine_id", &s.machine_id)
      .Bool("enabled", &s.enabled)
      .Custom("start", TimeField("start", &s.start))
      .Custom("end", TimeField("end", &s.end))
      .Int("duration_ms", &s.duration_ms)
      .Int("exit_status", &s.exit_status)
      .Custom("report",
              [&](const Value& v) {
                return RecordReader("Report")
                    .Bool("sent", &s.report_sent)
                    .Bool("accepted", &s.report_accepted)
                    .Int("core_code", &s.core_code)
                    .Text("core_error", &s.core_error)
                    .Custom("lines",
                            [&](const Value& list) {
                              return base::json::DecodeList<ModuleLine>(list, &s.lines, line_reader);
                            })
                    .Decode(v);
              })
      .Custom("certificate_not_after", TimeField("certificate_not_after", &s.certificate_not_after))
      .Custom("inventory_last_submitted", TimeField("inventory_last_submitted", &s.inventory_last_submitted))
      .Custom("program",
              [&](const Value& v) {
                return RecordReader("Program")
                    .Text("version", &s.program_version)
                    .Text("md5", &s.program_md5)
                    .Text("channel", &s.update_channel)
                    .Decode(v);
              })
      .Custom("update",
              [&](const Value& v) {
                return RecordReader("Update")
                    .Bool("pending", &s.update_pending)
                    .Text("refused", &s.installer.refused)
                    .Decode(v);
              })
      .Custom("installer", [&](const Value& v) { return InstallerReader(&s.installer).Decode(v); });
  if (Error err = reader.DecodeText(text)) return {PassSummary{}, err};
  return s;
}

std::string RenderMetrics(const PassSummary& s) {
  MetricsText m;
  if (s.end != 0) {
    m.Family("tovakagent_last_pass_start_timestamp_seconds", "gauge", "When the last pass started, in Unix time.")
        .Sample(s.start);
    m.Family("tovakagent_last_pass_end_timestamp_seconds", "gauge", "When the last pass ended, in Unix time.")
        .Sample(s.end);
    m.Family("tovakagent_last_pass_duration_seconds", "gauge", "How long the last pass took.")
        .Sample(Seconds(s.duration_ms));
    m.Family("tovakagent_last_pass_exit_status", "gauge", "Exit status of the last pass (0 success).")
        .Sample(s.exit_status);
    m.Family("tovakagent_machine_enabled", "gauge", "1 when the machine was enabled at the end of the last pass.")
        .Sample(s.enabled ? 1 : 0);
  }
  // Only an enabled pass reports; an inactive one has no core code to show.
  if (s.report_sent) {
    m.Family("tovakagent_last_pass_core_code", "gauge", "Core code of the last execution report (0 success).")
        .Sample(s.core_code);
    m.Family("tovakagent_last_pass_report_accepted", "gauge", "1 when the backend accepted the last execution report.")
        .Sample(s.report_accepted ? 1 : 0);
  }
  if (!s.lines.empty()) {
    m.Family("tovakagent_last_pass_module_exit_code", "gauge",
             "Exit code of each line of the last execution report (0 success; type I install or run, U uninstall).");
    // One series per module and type: a module listed twice keeps its first line.
    std::set<std::pair<std::string, std::string>> seen;
    for (const auto& l : s.lines) {
      if (seen.insert({l.name, l.type}).second) m.Sample(l.exit_code, "module=" + Label(l.name) + ",type=" + Label(l.type));
    }
  }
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
  m.Family("tovakagent_build_info", "gauge", "The running agent program: version and update channel.")
      .Sample(1, "version=" + Label(s.program_version) + ",channel=" + Label(s.update_channel));
  m.Family("tovakagent_update_pending", "gauge", "1 when a downloaded program waits to be installed.")
      .Sample(s.update_pending ? 1 : 0);
  m.Family("tovakagent_update_refused", "gauge", "1 when the installer refused the waiting program.")
      .Sample(s.update_pending && !s.installer.refused.empty() ? 1 : 0);
  m.Family("tovakagent_installer_installs_total", "counter", "Programs the update installer installed.")
      .Sample(s.installer.installs);
  m.Family("tovakagent_installer_rollbacks_total", "counter", "Programs the update installer took back.")
      .Sample(s.installer.rollbacks);
  return m.text();
}

Error WriteStatus(PassSummary summary) {
  auto [record, record_err] = LoadInstallerRecord();
  summary.installer = record;
  // A refusal is about the waiting program: once none waits, it is history.
  if (!summary.update_pending) summary.installer.refused.clear();
  Error first = record_err;
  if (Error err = base::WriteFileAtomic(SummaryPath(), EncodeSummary(summary), kFileMode); err && !first) first = err;
  struct stat dir {};
  if (::stat(TextfileDir().c_str(), &dir) == 0 && S_ISDIR(dir.st_mode)) {
    // The service's umask (0027) would hide a new metrics file from the
    // exporter's user.
    base::WriteOptions exact{.mode = kFileMode, .exact = true};
    if (Error err = base::WriteFileAtomic(MetricsPath(), RenderMetrics(summary), exact); err && !first) first = err;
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
  });
}

Error RecordRollback(const std::string& version, const std::string& md5) {
  return UpdateInstallerRecord([&](InstallerRecord* r, PassSummary* s) {
    ++r->rollbacks;
    r->last_rollback = NowSeconds();
    s->program_version = version;
    s->program_md5 = md5;
  });
}

Error RecordRefusal(const std::string& why) {
  return UpdateInstallerRecord([&](InstallerRecord* r, PassSummary* s) {
    r->refused = base::CutBytes(why, kRefusalLimit);
    s->update_pending = true;
  });
}

Error RemoveMetrics() { return base::RemoveFile(MetricsPath(), base::Missing::kFine); }

}  // namespace tovak::status
