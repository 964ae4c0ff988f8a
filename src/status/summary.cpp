#include "status/summary.h"

#include "base/host.h"
#include "base/json.h"
#include "status/json_times.h"

namespace tovak::status {
namespace {

using base::Error;
using base::json::RecordReader;
using base::json::Value;

constexpr char kSummaryPath[] = "/opt/tovakagent/etc/last_pass.json";

}  // namespace

std::string SummaryPath() { return base::HostPath(kSummaryPath); }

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

}  // namespace tovak::status
