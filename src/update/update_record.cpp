#include "update/update_record.h"

#include <sys/stat.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iterator>

#include "base/json.h"
#include "base/text.h"
#include "os/clock.h"
#include "os/files.h"
#include "os/host.h"
#include "os/layout.h"

namespace tovak::update {
namespace {

using base::json::Value;

// Reasons are cut like a report line's text.
constexpr size_t kReasonLimit = 510;
// What an MD5 of the record's older form ("Refused": a list of MD5s) was.
constexpr char kRolledBack[] = "it was rolled back on this machine";

constexpr size_t kDamagedTries = std::size(kDamagedRefetchGaps) + 1;

// A refused statement holds nothing back: the statement is judged again,
// from its small files, before anything is fetched or installed. A refused
// compressed copy holds back that copy alone.
bool Matches(const Refusal& r, const PublishedProgram& p) {
  if (r.MD5 != p.md5 || !r.Statement.empty() || !r.GzipSHA256.empty()) return false;
  return r.SHA256.empty() || p.sha256.empty() || r.SHA256 == p.sha256;
}

bool MatchesCopy(const Refusal& r, const PublishedProgram& p) {
  return !p.gzip_sha256.empty() && r.GzipSHA256 == p.gzip_sha256 && r.MD5 == p.md5 && r.SHA256 == p.sha256;
}

const Refusal* Find(const UpdateRecord& record, const PublishedProgram& published,
                    bool (*matches)(const Refusal&, const PublishedProgram&)) {
  for (const Refusal& r : record.Refusals) {
    if (matches(r, published)) return &r;
  }
  return nullptr;
}

// Why a refusal found holds its download back at now, or empty.
std::string HeldBackBy(const Refusal* r, int64_t now) {
  if (r == nullptr) return "";
  if (!r->Damaged) return r->Reason;
  const std::string times = std::to_string(r->Count) + (r->Count == 1 ? " time" : " times");
  if (r->Count >= static_cast<int64_t>(kDamagedTries)) {
    return "its download was refused " + times + " (" + r->Reason +
           "); not fetched again while the channel publishes it";
  }
  // A count below 1 (a record edited by hand) counts as one refusal.
  const int64_t due = r->At + kDamagedRefetchGaps[std::max<int64_t>(r->Count, 1) - 1].count();
  if (now >= due) return "";
  return "its download was refused " + times + " (" + r->Reason + "); fetched again from " +
         os::FormatRFC3339UTC(os::Clock::from_time_t(static_cast<time_t>(due)));
}

base::Error DecodeRefusal(const Value& v, Refusal* r) {
  // The older form: a rolled-back program's MD5.
  if (v.is_string()) {
    r->MD5 = v.get<std::string>();
    r->Reason = kRolledBack;
    return base::Error();
  }
  base::Error err = base::json::RecordReader("Refusal")
      .Text("MD5", &r->MD5)
      .Text("SHA256", &r->SHA256)
      .Text("Statement", &r->Statement)
      .Text("GzipSHA256", &r->GzipSHA256)
      .Text("Reason", &r->Reason)
      .Bool("Damaged", &r->Damaged)
      .Int("Count", &r->Count)
      .Int("At", &r->At)
      .Decode(v);
  // A refused compressed copy is stored with its SHA-256 as "Statement" too:
  // an older program (the installer of an older package rewrites the record
  // after every pass) takes it for a refused statement, which holds nothing
  // back, and keeps it, without "GzipSHA256". It never writes a damaged
  // refusal of a statement, so that is how such an entry is known again.
  if (r->GzipSHA256.empty() && r->Damaged) r->GzipSHA256 = r->Statement;
  if (!r->GzipSHA256.empty()) r->Statement.clear();
  return err;
}

Value RefusalJSON(const Refusal& r) {
  Value v = {{"MD5", r.MD5},       {"SHA256", r.SHA256}, {"Statement", r.Statement}, {"Reason", r.Reason},
             {"Damaged", r.Damaged}, {"Count", r.Count},   {"At", r.At}};
  if (!r.GzipSHA256.empty()) {
    v["Statement"] = r.GzipSHA256;
    v["GzipSHA256"] = r.GzipSHA256;
  }
  return v;
}

}  // namespace

bool UpdateRecord::IsRefused(const std::string& md5) const {
  return std::any_of(Refusals.begin(), Refusals.end(), [&](const Refusal& r) {
    return r.MD5 == md5 && r.Statement.empty() && r.GzipSHA256.empty() &&
           (!r.Damaged || r.Count >= static_cast<int64_t>(kDamagedTries));
  });
}

std::string HeldBack(const UpdateRecord& record, const PublishedProgram& published, int64_t now) {
  return HeldBackBy(Find(record, published, Matches), now);
}

std::string CompressedCopyHeldBack(const UpdateRecord& record, const PublishedProgram& published, int64_t now) {
  return HeldBackBy(Find(record, published, MatchesCopy), now);
}

void NoteRefusal(UpdateRecord* record, const PublishedProgram& published, RefusalKind kind, const std::string& reason,
                 int64_t now) {
  const bool copy = kind == RefusalKind::kCompressedCopy;
  const bool damaged = kind == RefusalKind::kDamaged || copy;
  // Only a refusal of the statement itself is tied to it, only one of the
  // compressed copy to that copy.
  const std::string statement = kind == RefusalKind::kStatement ? published.statement_sha256 : "";
  const std::string gzip = copy ? published.gzip_sha256 : "";
  auto& list = record->Refusals;
  auto same = std::find_if(list.begin(), list.end(), [&](const Refusal& r) {
    return r.MD5 == published.md5 && r.SHA256 == published.sha256 && r.Statement == statement &&
           r.GzipSHA256 == gzip && r.Damaged == damaged;
  });
  Refusal refusal;
  if (same != list.end()) {
    refusal = *same;
    ++refusal.Count;
    list.erase(same);
  }
  refusal.MD5 = published.md5;
  refusal.SHA256 = published.sha256;
  refusal.Statement = statement;
  refusal.GzipSHA256 = gzip;
  refusal.Reason = base::CutBytes(reason, kReasonLimit);
  refusal.Damaged = damaged;
  refusal.At = now;
  list.push_back(refusal);
  if (list.size() > kRefusalsKept) list.erase(list.begin(), list.end() - static_cast<std::ptrdiff_t>(kRefusalsKept));
}

base::Error RememberRefusal(UpdateRecord record, const PublishedProgram& published, RefusalKind kind,
                            const std::string& reason) {
  NoteRefusal(&record, published, kind, reason, os::UnixMillis(os::Clock::now()) / 1000);
  return SaveUpdateRecord(record);
}

std::string UpdateRecordPath() { return os::layout::EtcFile(".update_record"); }
std::string SetAsideRecordPath() { return UpdateRecordPath() + ".bad"; }

base::Result<UpdateRecord> LoadUpdateRecord() {
  UpdateRecord record;
  struct stat st {};
  if (::lstat(UpdateRecordPath().c_str(), &st) != 0 && errno == ENOENT) return record;
  auto [text, err] = os::ReadFile(UpdateRecordPath(), os::kSmallFileLimit, os::Links::kRefuse);
  if (err) return err;
  // "Refused" holds the MD5s refused for good (all that an older program
  // reads), "Refusals" the whole of each.
  std::vector<Refusal> md5s;
  base::json::RecordReader reader("UpdateRecord");
  reader.Text("InstalledMD5", &record.InstalledMD5)
      .Text("InstalledVersion", &record.InstalledVersion)
      .Text("PreviousMD5", &record.PreviousMD5)
      .Text("PreviousVersion", &record.PreviousVersion)
      .Text("PreviousLastEnd", &record.PreviousLastEnd)
      .Bool("FirstPassPending", &record.FirstPassPending)
      .Text("LastPassMD5", &record.LastPassMD5)
      .Text("LastPassEnd", &record.LastPassEnd)
      .Int("InstalledRelease", &record.InstalledRelease)
      .Custom("Refused", [&](const Value& v) { return base::json::DecodeList<Refusal>(v, &md5s, DecodeRefusal); })
      .Custom("Refusals",
              [&](const Value& v) { return base::json::DecodeList<Refusal>(v, &record.Refusals, DecodeRefusal); });
  if (base::Error decode_err = reader.DecodeText(text)) return decode_err.Prefixed(UpdateRecordPath() + ": ");
  for (const Refusal& r : md5s) {
    if (!record.IsRefused(r.MD5)) record.Refusals.push_back(r);
  }
  return record;
}

base::Error SaveUpdateRecord(const UpdateRecord& record) {
  Value refused = Value::array();
  Value refusals = Value::array();
  for (const Refusal& r : record.Refusals) {
    if (record.IsRefused(r.MD5) && std::find(refused.begin(), refused.end(), r.MD5) == refused.end()) {
      refused.push_back(r.MD5);
    }
    refusals.push_back(RefusalJSON(r));
  }
  Value v = {
      {"InstalledMD5", record.InstalledMD5},       {"InstalledVersion", record.InstalledVersion},
      {"PreviousMD5", record.PreviousMD5},         {"PreviousVersion", record.PreviousVersion},
      {"PreviousLastEnd", record.PreviousLastEnd}, {"FirstPassPending", record.FirstPassPending},
      {"LastPassMD5", record.LastPassMD5},         {"LastPassEnd", record.LastPassEnd},
      {"InstalledRelease", record.InstalledRelease}, {"Refused", refused},
      {"Refusals", refusals},
  };
  return os::WriteFileAtomic(UpdateRecordPath(), base::json::Encode(v), 0600);
}

UpdateRecord LoadUpdateRecordOrSetAside(std::string* note) {
  auto [record, err] = LoadUpdateRecord();
  if (!err) return record;
  // Renaming moves a link or a FIFO itself, never what it points at.
  *note = "update record unreadable (" + err.text() + ")";
  if (::rename(UpdateRecordPath().c_str(), SetAsideRecordPath().c_str()) == 0) {
    *note += ", set aside as " + SetAsideRecordPath();
  } else {
    *note += ", not set aside: " + base::ErrnoError("rename", errno).text();
  }
  return UpdateRecord();
}

}  // namespace tovak::update
