#include "status/summary.h"

#include "os/files.h"
#include "os/host.h"
#include "base/json.h"
#include "status/json_times.h"

namespace tovak::status {
namespace {

using base::Error;
using base::json::RecordReader;
using base::json::Value;

constexpr char kSummaryPath[] = "/opt/tovakagent/etc/last_pass.json";

}  // namespace

std::string SummaryPath() { return os::HostPath(kSummaryPath); }

bool LineFailed(const ModuleLine& line) {
  const int64_t success = line.name == "system-monitor" && line.type == "I" ? 1 : 0;
  return !line.error.empty() || line.exit_code != success;
}

std::string EncodeSummary(const PassSummary& s) {
  Value lines = Value::array();
  for (const auto& l : s.lines) {
    lines.push_back(Value{{"name", l.name},
                          {"type", l.type},
                          {"exit_code", l.exit_code},
                          {"failed", LineFailed(l)},
                          {"error", l.error},
                          {"duration_ms", l.duration_ms},
                          {"run_at", TimeText(l.run_at)}});
  }
  Value installer = InstallerJSON(s.installer);
  installer.erase("refused");  // shown with the update it is about
  Value doc = {
      {"machine_id", s.machine_id},
      {"enabled", s.enabled},
      {"execution_uuid", s.execution_uuid},
      {"start", TimeText(s.start)},
      {"end", TimeText(s.end)},
      {"duration_ms", s.duration_ms},
      {"exit_status", s.exit_status},
      {"completed", s.Completed()},
      {"ended", s.ended},
      {"last_successful_pass", TimeText(s.last_success)},
      {"report",
       {{"sent", s.report_sent},
        {"accepted", s.report_accepted},
        {"core_code", s.core_code},
        {"core_error", s.core_error},
        {"lines", lines}}},
      {"certificate_not_after", TimeText(s.certificate_not_after)},
      {"inventory_last_submitted", TimeText(s.inventory_last_submitted)},
      {"program",
       {{"version", s.program_version},
        {"md5", s.program_md5},
        {"channel", s.update_channel},
        {"libraries",
         {{"openssl", s.libraries.openssl},
          {"libcurl", s.libraries.libcurl},
          {"nghttp2", s.libraries.nghttp2},
          {"zlib", s.libraries.zlib},
          {"glibc", s.libraries.glibc},
          {"libstdcxx", s.libraries.libstdcxx}}}}},
      {"update", {{"pending", s.update_pending}, {"refused", s.installer.refused}}},
      {"installer", installer},
      {"release",
       {{"signed", s.release.signed_releases},
        {"installed", s.release.installed},
        {"signed_by", s.release.signed_by},
        {"key_set", s.release.key_set},
        {"waiting", s.release.waiting},
        {"channel_release", s.release.channel_release}}},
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
        .Int("duration_ms", &l->duration_ms)
        .Custom("run_at", TimeField("run_at", &l->run_at))
        .Decode(v);
  };
  RecordReader reader("PassSummary");
  reader.Text("machine_id", &s.machine_id)
      .Bool("enabled", &s.enabled)
      .Text("execution_uuid", &s.execution_uuid)
      .Custom("start", TimeField("start", &s.start))
      .Custom("end", TimeField("end", &s.end))
      .Int("duration_ms", &s.duration_ms)
      .Int("exit_status", &s.exit_status)
      .Text("ended", &s.ended)
      .Custom("last_successful_pass", TimeField("last_successful_pass", &s.last_success))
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
                    .Custom("libraries",
                            [&](const Value& libraries) {
                              return RecordReader("Libraries")
                                  .Text("openssl", &s.libraries.openssl)
                                  .Text("libcurl", &s.libraries.libcurl)
                                  .Text("nghttp2", &s.libraries.nghttp2)
                                  .Text("zlib", &s.libraries.zlib)
                                  .Text("glibc", &s.libraries.glibc)
                                  .Text("libstdcxx", &s.libraries.libstdcxx)
                                  .Decode(libraries);
                            })
                    .Decode(v);
              })
      .Custom("update",
              [&](const Value& v) {
                return RecordReader("Update")
                    .Bool("pending", &s.update_pending)
                    .Text("refused", &s.installer.refused)
                    .Decode(v);
              })
      .Custom("installer", [&](const Value& v) { return InstallerReader(&s.installer).Decode(v); })
      .Custom("release", [&](const Value& v) {
        return RecordReader("Release")
            .Bool("signed", &s.release.signed_releases)
            .Int("installed", &s.release.installed)
            .Text("signed_by", &s.release.signed_by)
            .Int("key_set", &s.release.key_set)
            .Bool("waiting", &s.release.waiting)
            .Int("channel_release", &s.release.channel_release)
            .Decode(v);
      });
  if (Error err = reader.DecodeText(text)) return {PassSummary{}, err};
  return s;
}

base::Result<PassSummary> ReadSummary() {
  auto [text, err] = os::ReadFile(SummaryPath(), os::kSmallFileLimit);
  if (err) return {PassSummary{}, err};
  auto decoded = DecodeSummary(text);
  if (decoded.error) return {PassSummary{}, decoded.error.Prefixed(SummaryPath() + ": ")};
  return decoded;
}

void KeepLastKnown(const PassSummary& previous, PassSummary* summary) {
  if (summary->Succeeded()) {
    summary->last_success = summary->end;
  } else if (summary->last_success == 0) {
    summary->last_success = previous.last_success;
  }
  // A line without a time ran in the pass of its summary (older summaries kept no times).
  auto stamp = [](std::vector<ModuleLine>* lines, int64_t end) {
    for (auto& line : *lines) {
      if (line.run_at == 0) line.run_at = end;
    }
  };
  stamp(&summary->lines, summary->end);
  if (!summary->lines.empty()) return;
  summary->lines = previous.lines;
  stamp(&summary->lines, previous.end);
}

}  // namespace tovak::status
