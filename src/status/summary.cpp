/*
 * Turns a PassSummary into the JSON of last_pass.json and back, and works out what one pass leaves
 * for the next. A pass's fresh summary goes through KeepLastKnown, which fills its gaps from the
 * previous summary and counts the pass; UpdateSinceTimes then starts or clears the times of
 * lasting conditions, and EncodeSummary makes the text. ReadSummary brings that text back through
 * DecodeSummary, so a stored field needs its key in both functions to last from pass to pass.
 * LineFailed and Reason give the verdicts that the JSON, the metrics and the counters share.
 */
#include "status/summary.h"

#include <algorithm>
#include <utility>

#include "base/json.h"
#include "os/files.h"
#include "os/host.h"
#include "os/layout.h"
#include "status/json_times.h"

namespace tovak::status {
namespace {

using base::Error;
using base::json::RecordReader;
using base::json::Value;


// The index is the StepResult value, so the order must follow the enum. The words are also part of
// the file's format: StepField no longer recognises a changed word in a file that is already
// there.
constexpr const char* kStepResults[] = {"not run", "ok", "failed"};

Value StepJSON(const WatchedStep& step) {
  return {{"last", kStepResults[static_cast<int>(step.last)]},
          {"error", step.error},
          {"failing_since", TimeText(step.failing_since)}};
}

base::json::RecordReader::Setter StepField(const std::string& key, WatchedStep* step) {
  return [key, step](const Value& v) {
    std::string last;
    RecordReader reader(key);
    reader.Text("last", &last)
        .Text("error", &step->error)
        .Custom("failing_since", TimeField("failing_since", &step->failing_since));
    if (Error err = reader.Decode(v)) return err;
    // A word that is not in the table matches nothing and leaves step->last as it was, instead of
    // failing the whole summary. The 3 is the table's length and has to grow with it.
    for (int i = 0; i < 3; ++i) {
      if (last == kStepResults[i]) step->last = static_cast<StepResult>(i);
    }
    return Error();
  };
}

}  // namespace

std::string SummaryPath() { return os::layout::EtcFile("last_pass.json"); }

// A known host condition excuses the line even when it has an error text and a bad exit code.
// Next, an error text makes it failed whatever the exit code. The "system-monitor" line of type
// "I" succeeds with 1, so an exit code of 0 counts as failed there, while type "U" of the same
// module succeeds with 0.
bool LineFailed(const ModuleLine& line) {
  if (!line.condition.empty()) return false;
  const int64_t success = line.name == "system-monitor" && line.type == "I" ? 1 : 0;
  return !line.error.empty() || line.exit_code != success;
}

// Gives the index used for both kPassReasons and counters.passes. The first check that fits wins,
// so the order is part of the meaning: a sent report that was not accepted, with exit status 2,
// counts as kReasonReportNotAccepted and not as kReasonAborted. The last line is left for a pass
// that completed and reached the backend but still did not succeed.
size_t PassSummary::Reason() const {
  if (ended == kEndedAtPassLimit) return kReasonPassLimit;
  if (!Completed()) return kReasonUnfinished;
  if (Succeeded()) return kReasonOk;
  // The configuration's panics (core codes 6 and 7) send a core-only report first.
  if (report_sent && (core_code == 6 || core_code == 7)) return kReasonAgentConfFailed;
  if (report_sent && !report_accepted) return kReasonReportNotAccepted;
  if (exit_status == 2) return kReasonAborted;
  if (!backend_reached) return kReasonBackendUnreachable;
  return kReasonFailed;
}

// Also writes verdicts worked out on the spot ("failed", "completed", "succeeded", "reason").
// DecodeSummary does not read them back, so after a read they are worked out again from the fields
// they rest on.
std::string EncodeSummary(const PassSummary& s) {
  Value lines = Value::array();
  for (const auto& l : s.lines) {
    lines.push_back(Value{{"name", l.name},
                          {"type", l.type},
                          {"exit_code", l.exit_code},
                          {"failed", LineFailed(l)},
                          {"error", l.error},
                          {"duration_ms", l.duration_ms},
                          {"run_at", TimeText(l.run_at)},
                          {"condition", l.condition}});
  }
  Value passes = Value::object();
  // Keyed by the reason's text and not its position, so stored counts survive a new order of
  // kPassReasons; a renamed reason no longer finds its old count.
  for (size_t i = 0; i < std::size(kPassReasons); ++i) passes[kPassReasons[i]] = s.counters.passes[i];
  Value modules = Value::array();
  for (const auto& m : s.counters.modules) {
    modules.push_back(Value{{"name", m.name},
                            {"type", m.type},
                            {"failures", m.failures},
                            {"consecutive_failures", m.consecutive_failures}});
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
      {"update",
       {{"pending", s.update_pending},
        {"refused", s.RefusedReason()},
        {"waiting", s.update_waiting}}},
      {"installer", installer},
      {"outcome",
       {{"succeeded", s.Succeeded()}, {"reason", kPassReasons[s.Reason()]}, {"backend_reached", s.backend_reached}}},
      {"update_pending_since", TimeText(s.update_pending_since)},
      {"update_refused_since", TimeText(s.update_refused_since)},
      {"enrolment_waiting_since", TimeText(s.enrolment_waiting_since)},
      {"channel_behind_since", TimeText(s.channel_behind_since)},
      {"update_check", StepJSON(s.update_check)},
      {"certificate_renewal", StepJSON(s.certificate_renewal)},
      {"clock",
       {{"measured", s.clock.measured},
        {"offset_seconds", s.clock.offset_seconds},
        {"measured_at", TimeText(s.clock.measured_at)}}},
      {"agent_config_digest", s.agent_config_digest},
      {"inventory_condition", s.inventory_condition},
      {"counters",
       {{"passes", passes}, {"consecutive_failed_passes", s.counters.consecutive_failed}, {"modules", modules}}},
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
        .Text("condition", &l->condition)
        .Decode(v);
  };
  auto count_reader = [](const Value& v, ModuleCount* m) {
    return RecordReader("ModuleCount")
        .Text("name", &m->name)
        .Text("type", &m->type)
        .Int("failures", &m->failures)
        .Int("consecutive_failures", &m->consecutive_failures)
        .Decode(v);
  };
  // The setters hold pointers and references to s, line_reader and count_reader, and do their work
  // when DecodeText runs at the end, so these locals must outlive that call.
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
                // Both kinds of refusal share this one key, so the text is parked in
                // installer.refused until the whole summary is read and update_pending is settled.
                return RecordReader("Update")
                    .Bool("pending", &s.update_pending)
                    .Text("refused", &s.installer.refused)
                    .Text("waiting", &s.update_waiting)
                    .Decode(v);
              })
      .Custom("installer", [&](const Value& v) { return InstallerReader(&s.installer).Decode(v); })
      .Custom("outcome",
              [&](const Value& v) {
                return RecordReader("Outcome").Bool("backend_reached", &s.backend_reached).Decode(v);
              })
      .Custom("update_pending_since", TimeField("update_pending_since", &s.update_pending_since))
      .Custom("update_refused_since", TimeField("update_refused_since", &s.update_refused_since))
      .Custom("enrolment_waiting_since", TimeField("enrolment_waiting_since", &s.enrolment_waiting_since))
      .Custom("channel_behind_since", TimeField("channel_behind_since", &s.channel_behind_since))
      .Custom("update_check", StepField("update_check", &s.update_check))
      .Custom("certificate_renewal", StepField("certificate_renewal", &s.certificate_renewal))
      .Custom("clock",
              [&](const Value& v) {
                return RecordReader("Clock")
                    .Bool("measured", &s.clock.measured)
                    .Int("offset_seconds", &s.clock.offset_seconds)
                    .Custom("measured_at", TimeField("measured_at", &s.clock.measured_at))
                    .Decode(v);
              })
      .Text("agent_config_digest", &s.agent_config_digest)
      .Text("inventory_condition", &s.inventory_condition)
      .Custom("counters", [&](const Value& v) {
        RecordReader counters("Counters");
        counters
            .Custom("passes",
                    [&](const Value& passes) {
                      RecordReader by_reason("Passes");
                      for (size_t i = 0; i < std::size(kPassReasons); ++i) {
                        by_reason.Int(kPassReasons[i], &s.counters.passes[i]);
                      }
                      return by_reason.Decode(passes);
                    })
            .Int("consecutive_failed_passes", &s.counters.consecutive_failed)
            .Custom("modules", [&](const Value& list) {
              return base::json::DecodeList<ModuleCount>(list, &s.counters.modules, count_reader);
            });
        return counters.Decode(v);
      })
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
  // On an error a fresh summary is returned and not s, which may be half filled.
  if (Error err = reader.DecodeText(text)) return {PassSummary{}, err};
  // Without a waiting program, a refusal is the pass's: of the channel's program.
  if (!s.update_pending) s.update_refused = std::exchange(s.installer.refused, "");
  return s;
}

base::Result<PassSummary> ReadSummary() {
  auto [text, err] = os::ReadFile(SummaryPath(), os::kSmallFileLimit);
  // Both failure paths still carry an empty PassSummary, which callers such as WritePassStatus use
  // through .value without looking at the error.
  if (err) return {PassSummary{}, err};
  auto decoded = DecodeSummary(text);
  if (decoded.error) return {PassSummary{}, decoded.error.Prefixed(SummaryPath() + ": ")};
  return decoded;
}

// summary->end must be set before the call: it dates a success, the start of a step's failures and
// the module lines.
void KeepLastKnown(const PassSummary& previous, PassSummary* summary) {
  if (summary->Succeeded()) {
    summary->last_success = summary->end;
  } else if (summary->last_success == 0) {
    summary->last_success = previous.last_success;
  }
  if (summary->inventory_last_submitted == 0) summary->inventory_last_submitted = previous.inventory_last_submitted;
  if (!summary->clock.measured) summary->clock = previous.clock;
  if (summary->agent_config_digest.empty()) summary->agent_config_digest = previous.agent_config_digest;
  // The since-times are taken over even for conditions that have ended. UpdateSinceTimes, which
  // WriteStatus calls afterwards, clears those and leaves the others, so a lasting condition keeps
  // its first date.
  summary->update_pending_since = previous.update_pending_since;
  summary->update_refused_since = previous.update_refused_since;
  summary->enrolment_waiting_since = previous.enrolment_waiting_since;
  summary->channel_behind_since = previous.channel_behind_since;
  // A step this pass did not run keeps the last pass's word on it.
  for (auto [step, before] : {std::pair{&summary->update_check, &previous.update_check},
                              std::pair{&summary->certificate_renewal, &previous.certificate_renewal}}) {
    // The first failure dates from this pass's end and later ones keep that date: after failures
    // in passes ending at 1000, 1600 and 2200, failing_since is still 1000.
    if (step->last == StepResult::kFailed) {
      step->failing_since = before->failing_since != 0 ? before->failing_since : summary->end;
    } else if (step->last == StepResult::kNotRun) {
      // last stays kNotRun, so a summary can say "not run" and still show an earlier error: a step
      // that did not run proves neither failure nor recovery.
      step->failing_since = before->failing_since;
      step->error = before->error;
    } else {
      step->failing_since = 0;
    }
  }
  // The counting must come before the previous lines are copied in below; otherwise a pass that
  // did not reach the modules would count old failures as new ones.
  summary->counters = previous.counters;
  CountPass(summary, !summary->lines.empty());
  // A line without a time ran in the pass of its summary (older summaries kept no times).
  auto stamp = [](std::vector<ModuleLine>* lines, int64_t end) {
    for (auto& line : *lines) {
      if (line.run_at == 0) line.run_at = end;
    }
  };
  stamp(&summary->lines, summary->end);
  if (!summary->lines.empty()) return;
  summary->lines = previous.lines;
  // Uses previous.end and not this pass's end, so that a line carried over does not look as if it
  // had just run.
  stamp(&summary->lines, previous.end);
}

// Adds to what s->counters already holds, so the earlier passes' counts must be in place and the
// fields that Reason reads must be final. A second call for the same pass would count it twice.
void CountPass(PassSummary* s, bool reached_modules) {
  ++s->counters.passes[s->Reason()];
  s->counters.consecutive_failed = s->Succeeded() ? 0 : s->counters.consecutive_failed + 1;
  // RecordUnfinishedPass passes false while its summary still holds the lines of an earlier pass;
  // the module counts, the consecutive ones included, then stay as they were.
  if (!reached_modules) return;
  // A module listed twice counts by its first line, as its metrics show it.
  auto first_line = [s](const std::string& name, const std::string& type) {
    auto at = std::find_if(s->lines.begin(), s->lines.end(),
                           [&](const ModuleLine& l) { return l.name == name && l.type == type; });
    return at == s->lines.end() ? nullptr : &*at;
  };
  std::vector<ModuleCount>& counts = s->counters.modules;
  auto count = [](ModuleCount* c, const ModuleLine* line) {
    // A line that no longer appears has not failed again.
    if (line != nullptr && LineFailed(*line)) {
      ++c->failures;
      ++c->consecutive_failures;
    } else {
      c->consecutive_failures = 0;
    }
  };
  // Known modules are counted before new ones are added. The other way round, a new module would
  // be counted when added and once more here.
  for (ModuleCount& c : counts) count(&c, first_line(c.name, c.type));
  for (const ModuleLine& line : s->lines) {
    bool known = std::any_of(counts.begin(), counts.end(),
                             [&](const ModuleCount& c) { return c.name == line.name && c.type == line.type; });
    // A second line of the same name and type finds the entry just added and is skipped. Once
    // kMaxModuleCounts is reached, new modules are not taken in, while those already listed go on
    // being counted above.
    if (known || counts.size() >= kMaxModuleCounts) continue;
    counts.push_back(ModuleCount{line.name, line.type, 0, 0});
    count(&counts.back(), &line);
  }
}

void UpdateSinceTimes(PassSummary* s, int64_t now) {
  // Changes a time just when its condition starts or ends: if it holds in calls at 1000 and 1600
  // and is over at 2200, the time is 1000, 1000 and then 0.
  auto since = [now](bool holds, int64_t* time) {
    if (!holds) {
      *time = 0;
    } else if (*time == 0) {
      *time = now;
    }
  };
  since(s->update_pending, &s->update_pending_since);
  since(!s->RefusedReason().empty(), &s->update_refused_since);
  // With end at 0 no pass is on record, so a false enabled says nothing about the machine yet.
  since(!s->enabled && s->end != 0, &s->enrolment_waiting_since);
  since(s->release.waiting, &s->channel_behind_since);
}

}  // namespace tovak::status
