// The installer's record of refused programs: what a pass and the installer
// hold back, how a damaged download heals, and records of the older form.
#include "update/update_record.h"

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/fresh_root.h"
#include "support/temp_dir.h"

namespace tovak::update {
namespace {

namespace fs = std::filesystem;
using testing::ReadAll;
using testing::WriteAll;

const std::string kRefusedMD5 = "0123456789abcdef0123456789abcdef";
const std::string kProgramSHA = std::string(64, 'a');
constexpr int64_t kRefusedAt = 1767323045;
constexpr int64_t kOneHour = 3600;

TEST(UpdateRecordRefusals, EachKindIsHeldBackWhileTheChannelPublishesIt) {
  const PublishedProgram published{kRefusedMD5, kProgramSHA, std::string(64, 's')};
  struct Case {
    std::string name;
    RefusalKind kind;
    PublishedProgram later;  // what the channel publishes at the next pass
    bool held;
  } cases[] = {
      {"program, same publish", RefusalKind::kProgram, published, true},
      {"program, re-signed statement", RefusalKind::kProgram, {kRefusedMD5, kProgramSHA, std::string(64, 't')}, true},
      {"program, no key any more", RefusalKind::kProgram, {kRefusedMD5, "", ""}, true},
      {"program, another program", RefusalKind::kProgram, {std::string(32, 'f'), kProgramSHA, published.statement_sha256},
       false},
      {"program, statement for other bytes", RefusalKind::kProgram, {kRefusedMD5, std::string(64, 'b'), ""}, false},
      // A statement is judged again at every pass, before anything is fetched.
      {"statement, same statement", RefusalKind::kStatement, published, false},
      {"damaged, next pass", RefusalKind::kDamaged, published, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateRecord record;
    NoteRefusal(&record, published, c.kind, "the installer's reason", kRefusedAt);
    std::string held = HeldBack(record, c.later, kRefusedAt);
    EXPECT_EQ(!held.empty(), c.held) << held;
    if (c.held) {
      EXPECT_EQ(held, "the installer's reason");
    }
  }
}

// A download cut short here is fetched again, a few times with growing gaps;
// bytes that never match then cost no more downloads until another publish.
TEST(UpdateRecordRefusals, ADamagedDownloadIsFetchedAgainAFewTimes) {
  const PublishedProgram published{kRefusedMD5, "", ""};
  UpdateRecord record;
  int64_t now = kRefusedAt;
  NoteRefusal(&record, published, RefusalKind::kDamaged, "its MD5 differs", now);
  EXPECT_EQ(HeldBack(record, published, now), "") << "the next pass fetches it again";

  NoteRefusal(&record, published, RefusalKind::kDamaged, "its MD5 differs", now);
  EXPECT_EQ(HeldBack(record, published, now + kOneHour - 1),
            "its download was refused 2 times (its MD5 differs); fetched again from 2026-01-02T04:04:05Z");
  EXPECT_EQ(HeldBack(record, published, now + kOneHour), "");

  now += kOneHour;
  NoteRefusal(&record, published, RefusalKind::kDamaged, "its MD5 differs", now);
  EXPECT_NE(HeldBack(record, published, now + 6 * kOneHour - 1), "");
  EXPECT_EQ(HeldBack(record, published, now + 6 * kOneHour), "");
  EXPECT_FALSE(record.IsRefused(kRefusedMD5));

  now += 6 * kOneHour;
  NoteRefusal(&record, published, RefusalKind::kDamaged, "its MD5 differs", now);
  EXPECT_EQ(HeldBack(record, published, now + 1000 * kOneHour),
            "its download was refused 4 times (its MD5 differs); not fetched again while the channel publishes it");
  EXPECT_TRUE(record.IsRefused(kRefusedMD5));
  ASSERT_EQ(record.Refusals.size(), 1u);
  EXPECT_EQ(record.Refusals[0].Count, 4);

  // Another publish is judged afresh.
  EXPECT_EQ(HeldBack(record, {std::string(32, 'e'), "", ""}, now), "");
}

// A compressed copy that was not the stated one holds back that copy alone,
// with a damaged download's retries; another copy is judged afresh.
TEST(UpdateRecordRefusals, ARefusedCompressedCopyHoldsBackThatCopyAlone) {
  const PublishedProgram published{kRefusedMD5, kProgramSHA, std::string(64, 's'), std::string(64, 'c')};
  struct Case {
    std::string name;
    int times;
    int64_t later;  // seconds after the last refusal
    PublishedProgram next;  // what the channel publishes at the next pass
    std::string held;       // the copy's; the program itself is never held
  } cases[] = {
      {"once, the next pass", 1, 0, published, ""},
      {"twice, within the hour", 2, kOneHour - 1, published,
       "its download was refused 2 times (the compressed copy: zlib: bad); fetched again from 2026-01-02T04:04:04Z"},
      {"twice, an hour later", 2, kOneHour, published, ""},
      {"three times, within six hours", 3, 6 * kOneHour - 1, published,
       "its download was refused 3 times (the compressed copy: zlib: bad); fetched again from 2026-01-02T09:04:04Z"},
      {"four times, a month later", 4, 720 * kOneHour, published,
       "its download was refused 4 times (the compressed copy: zlib: bad); not fetched again while the channel "
       "publishes it"},
      {"four times, the statement signed again", 4, 0, {kRefusedMD5, kProgramSHA, std::string(64, 't'),
                                                        published.gzip_sha256},
       "its download was refused 4 times (the compressed copy: zlib: bad); not fetched again while the channel "
       "publishes it"},
      {"four times, another copy", 4, 0, {kRefusedMD5, kProgramSHA, published.statement_sha256, std::string(64, 'd')},
       ""},
      {"four times, another program", 4, 0,
       {std::string(32, 'f'), std::string(64, 'b'), published.statement_sha256, published.gzip_sha256}, ""},
      {"four times, no copy named", 4, 0, {kRefusedMD5, kProgramSHA, published.statement_sha256, ""}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateRecord record;
    for (int i = 0; i < c.times; ++i) {
      NoteRefusal(&record, published, RefusalKind::kCompressedCopy, "the compressed copy: zlib: bad", kRefusedAt - 1);
    }
    ASSERT_EQ(record.Refusals.size(), 1u);
    EXPECT_EQ(record.Refusals[0].Count, c.times);
    EXPECT_EQ(CompressedCopyHeldBack(record, c.next, kRefusedAt - 1 + c.later), c.held);
    EXPECT_EQ(HeldBack(record, c.next, kRefusedAt - 1 + c.later), "");
    EXPECT_FALSE(record.IsRefused(kRefusedMD5));
  }
}

TEST(UpdateRecordRefusals, OnlyTheLatestRefusalsAreKept) {
  UpdateRecord record;
  for (size_t i = 0; i < kRefusalsKept + 3; ++i) {
    NoteRefusal(&record, {std::to_string(i), "", ""}, RefusalKind::kProgram, "refused", kRefusedAt);
  }
  ASSERT_EQ(record.Refusals.size(), kRefusalsKept);
  EXPECT_EQ(record.Refusals.front().MD5, "3");
  EXPECT_FALSE(record.IsRefused("0"));
  EXPECT_TRUE(record.IsRefused(std::to_string(kRefusalsKept + 2)));
  NoteRefusal(&record, {"s", "", std::string(64, 's')}, RefusalKind::kStatement, "refused", kRefusedAt);
  EXPECT_FALSE(record.IsRefused("s")) << "a statement refusal is not the program's";
}

// A refused copy survives the save, and a rewrite by an older program (which
// keeps only the fields it knows, and holds nothing back for an entry with a
// statement): the copy stays held back, the program is never refused by it.
TEST(UpdateRecordRefusals, ARefusedCopySurvivesOlderProgramsAndIsNoRefusalOfTheProgram) {
  testing::FreshRoot root;
  fs::create_directories(root.Join("/opt/tovakagent/etc"));
  const PublishedProgram published{kRefusedMD5, kProgramSHA, std::string(64, 's'), std::string(64, 'c')};
  UpdateRecord record;
  for (int i = 0; i < 4; ++i) {
    NoteRefusal(&record, published, RefusalKind::kCompressedCopy, "the compressed copy: zlib: bad", kRefusedAt);
  }
  ASSERT_FALSE(SaveUpdateRecord(record));
  const std::string saved = ReadAll(UpdateRecordPath());
  auto json = nlohmann::json::parse(saved);
  ASSERT_EQ(json["Refusals"].size(), 1u);
  EXPECT_EQ(json["Refusals"][0]["GzipSHA256"], published.gzip_sha256);
  // What an older program reads: a refused statement, no program refused for good.
  EXPECT_EQ(json["Refusals"][0]["Statement"], published.gzip_sha256);
  EXPECT_EQ(json["Refusals"][0]["MD5"], kRefusedMD5);
  EXPECT_EQ(json["Refused"], nlohmann::json::array());

  auto [read, err] = LoadUpdateRecord();
  ASSERT_FALSE(err) << err.text();
  ASSERT_EQ(read.Refusals.size(), 1u);
  EXPECT_EQ(read.Refusals[0].GzipSHA256, published.gzip_sha256);
  EXPECT_EQ(read.Refusals[0].Statement, "");
  EXPECT_EQ(read.Refusals[0].Count, 4);
  EXPECT_NE(CompressedCopyHeldBack(read, published, kRefusedAt), "");
  EXPECT_EQ(HeldBack(read, published, kRefusedAt), "");

  // As an older program writes it back: without the field it does not know.
  json["Refusals"][0].erase("GzipSHA256");
  WriteAll(UpdateRecordPath(), json.dump());
  auto [rewritten, rewritten_err] = LoadUpdateRecord();
  ASSERT_FALSE(rewritten_err) << rewritten_err.text();
  ASSERT_EQ(rewritten.Refusals.size(), 1u);
  EXPECT_EQ(rewritten.Refusals[0].GzipSHA256, published.gzip_sha256);
  EXPECT_EQ(CompressedCopyHeldBack(rewritten, published, kRefusedAt),
            CompressedCopyHeldBack(read, published, kRefusedAt));
  EXPECT_EQ(HeldBack(rewritten, published, kRefusedAt), "");
  EXPECT_FALSE(rewritten.IsRefused(kRefusedMD5));

  // A refused statement of an older record stays one: it holds nothing back.
  WriteAll(UpdateRecordPath(), R"({"Refusals":[{"MD5":")" + kRefusedMD5 + R"(","Statement":")" +
                                   std::string(64, 's') + R"(","Reason":"bad signature","Count":1}]})");
  auto [statement, statement_err] = LoadUpdateRecord();
  ASSERT_FALSE(statement_err) << statement_err.text();
  ASSERT_EQ(statement.Refusals.size(), 1u);
  EXPECT_EQ(statement.Refusals[0].Statement, std::string(64, 's'));
  EXPECT_EQ(statement.Refusals[0].GzipSHA256, "");
}

TEST(UpdateRecordRefusals, SavedAndReadBackAndTheOlderFormStillReads) {
  testing::FreshRoot root;
  fs::create_directories(root.Join("/opt/tovakagent/etc"));
  UpdateRecord record;
  record.InstalledMD5 = kRefusedMD5;
  NoteRefusal(&record, {std::string(32, 'a'), kProgramSHA, ""}, RefusalKind::kProgram, "-version failed: exit status 3", kRefusedAt);
  NoteRefusal(&record, {std::string(32, 'b'), "", ""}, RefusalKind::kDamaged, "its MD5 differs", kRefusedAt);
  ASSERT_FALSE(SaveUpdateRecord(record));
  auto [read, err] = LoadUpdateRecord();
  ASSERT_FALSE(err) << err.text();
  ASSERT_EQ(read.Refusals.size(), 2u);
  EXPECT_EQ(read.Refusals[0].Reason, "-version failed: exit status 3");
  EXPECT_EQ(read.Refusals[0].SHA256, kProgramSHA);
  EXPECT_TRUE(read.Refusals[1].Damaged);
  EXPECT_EQ(read.Refusals[1].At, kRefusedAt);
  // What an older program reads: the MD5s refused for good.
  EXPECT_NE(ReadAll(UpdateRecordPath()).find(R"("Refused":[")" + std::string(32, 'a') + R"("])"), std::string::npos)
      << ReadAll(UpdateRecordPath());

  // An older record: rolled-back MD5s only.
  WriteAll(UpdateRecordPath(), R"({"InstalledMD5":")" + kRefusedMD5 + R"(","Refused":["dead"]})");
  auto [older, older_err] = LoadUpdateRecord();
  ASSERT_FALSE(older_err) << older_err.text();
  EXPECT_TRUE(older.IsRefused("dead"));
  EXPECT_EQ(HeldBack(older, {"dead", kProgramSHA, ""}, kRefusedAt), "it was rolled back on this machine");

  WriteAll(UpdateRecordPath(), R"({"Refusals":[{"MD5":1}]})");
  EXPECT_TRUE(LoadUpdateRecord().error);
}

}  // namespace
}  // namespace tovak::update
