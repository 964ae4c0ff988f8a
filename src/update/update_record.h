// What the update installer remembers between runs, in
// /opt/tovakagent/etc/.update_record: the program it last put in place and the
// one that program replaced, how the last pass ended and with which program,
// whether the new program's first pass is still to come, the highest release
// number installed, and the channel's programs refused here. The pass reads
// it too, so as not to download a refused or older release again, and adds
// the refusal of a program larger than the installer takes and of a
// compressed copy that was not the stated one.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace tovak::update {

// A program the channel published that the installer refused here, known by
// its published MD5 and, where a statement named one, its SHA-256.
struct Refusal {
  std::string MD5;
  std::string SHA256;     // empty: refused whatever statement names it
  // The SHA-256 of the statement refused (a bad signature, another channel,
  // a release not newer). Such a refusal is kept for the record only: the
  // statement is judged again at every pass and install before anything is
  // fetched, so a re-signed statement (or a repaired key) is taken at once.
  std::string Statement;
  // The SHA-256 of the compressed copy refused, as its statement names it;
  // empty: the refusal is of the program. A refused copy holds back only
  // that copy (fetched again like damaged bytes); the program itself may
  // still be fetched.
  std::string GzipSHA256;
  std::string Reason;
  // The bytes were not the published ones: perhaps a download cut short on
  // this machine, so fetched again a few times (kDamagedRefetchGaps).
  bool Damaged = false;
  int64_t Count = 1;  // times refused
  int64_t At = 0;     // Unix seconds of the last refusal
};

// The waits before a damaged download is fetched again, one per refusal: the
// next pass, then an hour, then six hours later. After as many refusals again
// it is refused for good while the channel publishes it.
inline constexpr std::chrono::seconds kDamagedRefetchGaps[] = {std::chrono::seconds(0), std::chrono::hours(1),
                                                                std::chrono::hours(6)};
// Refusals kept; the oldest go first (a channel publishes one program at a time).
inline constexpr size_t kRefusalsKept = 16;

struct UpdateRecord {
  std::string InstalledMD5;
  std::string InstalledVersion;
  std::string PreviousMD5;
  std::string PreviousVersion;
  // How the previous program's last pass ended (a PassEnd text), empty when unknown.
  std::string PreviousLastEnd;
  // True from the install until the installed program's first pass has ended.
  bool FirstPassPending = false;
  // The program that ran the last recorded pass, and how that pass ended.
  std::string LastPassMD5;
  std::string LastPassEnd;
  // The highest release number installed from a signed release statement
  // (0: none). A rollback keeps it: a release is only ever replaced by a higher one.
  int64_t InstalledRelease = 0;
  std::vector<Refusal> Refusals;

  // Whether the program with this MD5 is refused for good (rolled back, or
  // refused for what it is rather than for damaged bytes).
  bool IsRefused(const std::string& md5) const;
};

// The channel's program as a pass or the installer sees it: the published
// MD5 and, with a statement, the program's SHA-256 and the statement's own.
struct PublishedProgram {
  std::string md5;
  std::string sha256;
  std::string statement_sha256;
  // The compressed copy the statement names (its SHA-256); empty: none.
  std::string gzip_sha256;
};

// Why the published program is not to be fetched (or installed) here, or
// empty: the program was refused here for what it is, or its bytes were
// refused and the next try is not due yet (or none is left). now is Unix seconds.
std::string HeldBack(const UpdateRecord& record, const PublishedProgram& published, int64_t now);
// The same for the compressed copy the statement names (published.gzip_sha256):
// why it is not to be fetched now, or empty.
std::string CompressedCopyHeldBack(const UpdateRecord& record, const PublishedProgram& published, int64_t now);

// What was refused: the program for what it is (its -version trial, its
// size, a statement for other bytes, a rollback), its statement (the
// signature, the channel, the release number), or bytes that were not the
// published ones (perhaps damaged here, so fetched again a few times), or
// a compressed copy that was not the stated one (fetched again like damaged
// bytes; meanwhile the program itself is fetched instead).
enum class RefusalKind { kProgram, kStatement, kDamaged, kCompressedCopy };

// Adds a refusal of the published program to the record (counting it again
// when the same program was refused the same way before).
void NoteRefusal(UpdateRecord* record, const PublishedProgram& published, RefusalKind kind, const std::string& reason,
                 int64_t now);
// The installer's entry: NoteRefusal on the record read, then the record saved.
base::Error RememberRefusal(UpdateRecord record, const PublishedProgram& published, RefusalKind kind,
                            const std::string& reason);

std::string UpdateRecordPath();
// Where an unreadable record is moved aside, for the operator to look at.
std::string SetAsideRecordPath();

// A missing file is an empty record.
base::Result<UpdateRecord> LoadUpdateRecord();
// Written atomically: a kill leaves the old record or the new one.
base::Error SaveUpdateRecord(const UpdateRecord& record);

// The record, or when it cannot be read (garbage, a FIFO, a link, a
// directory) an empty one, with the unreadable entry moved aside so that the
// next save writes a fresh record; *note then says so in a few words.
UpdateRecord LoadUpdateRecordOrSetAside(std::string* note);

}  // namespace tovak::update
