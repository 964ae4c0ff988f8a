// The installer run after each pass with the outcome systemd hands it
// (SERVICE_RESULT, EXIT_CODE, EXIT_STATUS): a new program whose first pass
// ends worse than the previous program's last pass is rolled back and never
// installed again; any other end keeps it for good.
#include <sys/stat.h>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/json.h"
#include "environments.h"
#include "installer_fixture.h"

namespace tovak::testing {
namespace {

namespace fs = std::filesystem;
const Outcome kCoreDump = {{"SERVICE_RESULT", "core-dump"}, {"EXIT_CODE", "dumped"}, {"EXIT_STATUS", "SEGV"}};
const Outcome kKilled = {{"SERVICE_RESULT", "signal"}, {"EXIT_CODE", "killed"}, {"EXIT_STATUS", "KILL"}};
const Outcome kTimeout = {{"SERVICE_RESULT", "timeout"}, {"EXIT_CODE", "killed"}, {"EXIT_STATUS", "TERM"}};
// systemd counts TERM and INT as clean ends: a stop reaches ExecStopPost as a success.
const Outcome kStopped = {{"SERVICE_RESULT", "success"}, {"EXIT_CODE", "killed"}, {"EXIT_STATUS", "TERM"}};
const Outcome kInterrupted = {{"SERVICE_RESULT", "success"}, {"EXIT_CODE", "killed"}, {"EXIT_STATUS", "INT"}};

class AfterPass : public InstallerFixture {
 protected:
  ProcessResult AfterPassWith(const Outcome& outcome) const { return RunInstaller(outcome, {"--after-pass"}); }

  // The agent program offered and installed over the old one.
  void InstallAgent() const {
    Download(ReadAll(TOVAK_AGENT_BINARY));
    Publish(MD5Of(TOVAK_AGENT_BINARY));
    ProcessResult r = RunInstaller();
    ASSERT_EQ(r.out.rfind("Installed version ", 0), 0u) << r.out;
  }
};

TEST_F(AfterPass, FirstPassOfANewProgramDecidesWhetherItStays) {
  enum class Verdict { kRolledBack, kKept, kNone };
  struct Case {
    std::string name;
    std::optional<Outcome> previous;  // the old program's last pass, when one was recorded
    Outcome first;
    Verdict verdict;
    std::string end;
  };
  const Case cases[] = {
      {"core dump", Exited(0), kCoreDump, Verdict::kRolledBack, "dumped SEGV"},
      {"killed", Exited(1), kKilled, Verdict::kRolledBack, "killed KILL"},
      {"timeout", Exited(2), kTimeout, Verdict::kRolledBack, "timeout"},
      {"pass limit", Exited(0), Exited(3), Verdict::kRolledBack, "exited 3"},
      {"pass limit after a pass limit", Exited(3), Exited(3), Verdict::kRolledBack, "exited 3"},
      {"pass limit while waiting on the network", Exited(0), Exited(4), Verdict::kNone, "exited 4"},
      {"status 2 after 0", Exited(0), Exited(2), Verdict::kRolledBack, "exited 2"},
      {"status 2 after 1", Exited(1), Exited(2), Verdict::kRolledBack, "exited 2"},
      {"status 2 after 2", Exited(2), Exited(2), Verdict::kKept, "exited 2"},
      {"status 2 after a crash", kCoreDump, Exited(2), Verdict::kKept, "exited 2"},
      {"status 2, previous unknown", std::nullopt, Exited(2), Verdict::kKept, "exited 2"},
      {"status 0", Exited(0), Exited(0), Verdict::kKept, "exited 0"},
      {"status 1", Exited(0), Exited(1), Verdict::kKept, "exited 1"},
      {"stopped by systemd (TERM)", Exited(0), kStopped, Verdict::kNone, "killed TERM"},
      {"interrupted (INT)", Exited(0), kInterrupted, Verdict::kNone, "killed INT"},
  };
  const std::string agent = ReadAll(TOVAK_AGENT_BINARY);
  const std::string agent_md5 = MD5Of(TOVAK_AGENT_BINARY);
  const std::string old_md5 = base::MD5Hex(kOldProgram);
  const std::string fresh = std::string("version ") + AGENT_SHORT_SHA + " (MD5 " + agent_md5 + ")";
  auto rolled_back = [&](const std::string& end) {
    return "Rolled back to version 1.0-old (MD5 " + old_md5 + "): " + fresh + " ended its first pass with " + end +
           "; its MD5 will not be installed again\n";
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& p : {OldPath(), RecordPath(), NewPath(), box_.Host("/opt/tovakagent/etc/last_pass.json")}) {
      fs::remove(p);
    }
    WriteAll(box_.ProgramPath(), kOldProgram);
    if (c.previous) {
      EXPECT_EQ(AfterPassWith(*c.previous).status, 0);
    }
    InstallAgent();

    ProcessResult r = AfterPassWith(c.first);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line: " << r.out;
    // A pass the agent could not end itself is shown as such; a rollback names both programs and why.
    const auto summary = nlohmann::json::parse(ReadAll(box_.Host("/opt/tovakagent/etc/last_pass.json")));
    if (c.end.rfind("exited ", 0) != 0) {
      EXPECT_EQ(summary["completed"], false) << summary;
      EXPECT_EQ(summary["ended"], c.end) << summary;
    }
    if (c.verdict == Verdict::kRolledBack) {
      const auto& rollback = summary["installer"]["rollback"];
      EXPECT_EQ(rollback["from"]["md5"], agent_md5) << summary;
      EXPECT_EQ(rollback["to"], nlohmann::json({{"version", "1.0-old"}, {"md5", old_md5}})) << summary;
      EXPECT_NE(rollback["why"].get<std::string>().find("ended with " + c.end), std::string::npos) << summary;
    }
    switch (c.verdict) {
      case Verdict::kRolledBack:
        EXPECT_EQ(r.out, rolled_back(c.end));
        EXPECT_EQ(ReadAll(box_.ProgramPath()), kOldProgram);
        EXPECT_EQ(nlohmann::json::parse(ReadAll(box_.ProgramPath() + ".digest"))["MD5"], old_md5);
        EXPECT_EQ(FileMode(box_.ProgramPath()), 0750u);
        // Offered again, it is skipped; the old program stays.
        Download(agent);
        r = RunInstaller();
        EXPECT_EQ(r.out, "Not installing " + NewPath() + ": the published MD5 " + agent_md5 +
                             " was refused before: it was rolled back on this machine\n");
        EXPECT_EQ(ReadAll(box_.ProgramPath()), kOldProgram);
        break;
      case Verdict::kKept:
        EXPECT_EQ(r.out, "Kept " + fresh + ": its first pass ended with " + c.end + "\n");
        EXPECT_TRUE(ReadAll(box_.ProgramPath()) == agent);
        // Later passes never roll it back, however they end.
        r = AfterPassWith(kCoreDump);
        EXPECT_EQ(r.out, "Pass ended with dumped SEGV\n");
        EXPECT_TRUE(ReadAll(box_.ProgramPath()) == agent);
        break;
      case Verdict::kNone:
        // A stop says nothing about the program: the next pass decides.
        EXPECT_EQ(r.out, std::string(c.end == "exited 4" ? "Pass ended at its time limit while waiting on the network ("
                                                         : "Pass stopped (") +
                             c.end + "): no verdict on " + fresh + ", its next pass decides\n");
        EXPECT_TRUE(ReadAll(box_.ProgramPath()) == agent);
        r = AfterPassWith(kCoreDump);
        EXPECT_EQ(r.out, rolled_back("dumped SEGV"));
        EXPECT_EQ(ReadAll(box_.ProgramPath()), kOldProgram);
        break;
    }
  }
}

// A stop (or a stall of the network at the pass limit) after a kept
// program's pass leaves the last pass it remembers: neither is an end to
// compare a later program's first pass with.
TEST_F(AfterPass, AStopIsNotRecordedAsThePreviousProgramsLastPass) {
  EXPECT_EQ(AfterPassWith(Exited(0)).out, "Pass ended with exited 0\n");
  EXPECT_EQ(AfterPassWith(kStopped).out, "Pass stopped (killed TERM): not recorded\n");
  EXPECT_EQ(AfterPassWith(Exited(4)).out,
            "Pass ended at its time limit while waiting on the network (exited 4): not recorded\n");
  InstallAgent();
  // Compared with the 0 before the stop, a panic sends the new program back.
  EXPECT_EQ(AfterPassWith(Exited(2)).out.rfind("Rolled back to version 1.0-old", 0), 0u);
}

// An unreadable record (garbage, a FIFO, a link) is set aside and rewritten:
// installs go on, and a crash of a program the files show was just
// installed over another is still rolled back - without refusing it, since
// the record of its first pass is lost; offered again, it is installed again.
TEST_F(AfterPass, AnUnreadableRecordIsSetAsideAndNeitherBlocksInstallsNorARollback) {
  const std::string outside = box_.Host("/srv/record.json");
  fs::create_directories(fs::path(outside).parent_path());
  WriteAll(outside, R"({"FirstPassPending":false})");
  struct Case {
    std::string name;
    std::function<void()> corrupt;
    std::string why;
    std::function<bool(const fs::path&)> kind;
  };
  const Case cases[] = {
      {"garbage", [&] { WriteAll(RecordPath(), "{\"Installed"); }, ".update_record: parse error", [](const fs::path& p) {
         return fs::is_regular_file(fs::symlink_status(p));
       }},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(RecordPath().c_str(), 0600), 0); }, "is a FIFO, not a regular file",
       [](const fs::path& p) { return fs::is_fifo(fs::symlink_status(p)); }},
      {"link", [&] { fs::create_symlink(outside, RecordPath()); }, "is a symbolic link, not a regular file",
       [](const fs::path& p) { return fs::is_symlink(p); }},
  };
  const std::string agent = ReadAll(TOVAK_AGENT_BINARY);
  const std::string agent_md5 = MD5Of(TOVAK_AGENT_BINARY);
  const std::string aside = RecordPath() + ".bad";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& p : {OldPath(), RecordPath(), NewPath(), aside}) fs::remove(p);
    WriteAll(box_.ProgramPath(), kOldProgram);
    c.corrupt();
    Download(agent);
    Publish(agent_md5);
    ProcessResult r = RunInstaller();
    EXPECT_EQ(r.out.rfind("Installed version ", 0), 0u) << r.out;
    EXPECT_NE(r.out.find(" (update record unreadable ("), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(c.why), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("), set aside as " + aside + ")\n"), std::string::npos) << r.out;
    EXPECT_TRUE(c.kind(aside));
    EXPECT_FALSE(base::json::Parse(ReadAll(RecordPath())).error) << "rewritten";

    // Lost again before the first pass ends, which crashes.
    fs::remove(RecordPath());
    fs::remove(aside);
    c.corrupt();
    r = AfterPassWith(kCoreDump);
    EXPECT_EQ(r.out.rfind("Rolled back to version unknown (MD5 " + base::MD5Hex(kOldProgram) + "): version unknown (MD5 " +
                              agent_md5 + ") ended its first pass with dumped SEGV; not refused, its first pass was "
                              "not recorded (update record unreadable (",
                          0),
              0u)
        << r.out;
    EXPECT_EQ(ReadAll(box_.ProgramPath()), kOldProgram);
    EXPECT_TRUE(ReadAll(outside) == R"({"FirstPassPending":false})") << "nothing written through the link";
    Download(agent);
    EXPECT_EQ(RunInstaller().out.rfind("Installed version ", 0), 0u);
  }
}

// A program replaced before its first pass ended never becomes .old: the way
// back stays the last program that had proved itself.
TEST_F(AfterPass, AProgramReplacedBeforeItsFirstPassIsNotKept) {
  InstallAgent();
  const std::string next = "#!/bin/sh\necho 'Current TovakAgent Updater Version: next'\n";
  Download(next);
  Publish(base::MD5Hex(next));
  ProcessResult r = RunInstaller();
  EXPECT_EQ(r.out, "Installed version next as " + box_.ProgramPath() +
                       " (.old stays the program before the unproven one replaced)\n");
  EXPECT_EQ(ReadAll(OldPath()), kOldProgram);
  r = AfterPassWith(kCoreDump);
  EXPECT_EQ(r.out.rfind("Rolled back to version 1.0-old (MD5 " + base::MD5Hex(kOldProgram) + "): version next", 0), 0u)
      << r.out;
  EXPECT_EQ(ReadAll(box_.ProgramPath()), kOldProgram);
}

TEST_F(AfterPass, ByHandOrWithoutAProgramEndItChangesNothing) {
  InstallAgent();
  const std::string record = ReadAll(RecordPath());
  ProcessResult r = RunInstaller({}, {"--after-pass"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "No pass outcome (SERVICE_RESULT, EXIT_CODE and EXIT_STATUS are set by systemd after a pass): "
                   "nothing changed\n");
  // The unit could not even start the program: that pass tells nothing about it.
  r = AfterPassWith({{"SERVICE_RESULT", "resources"}});
  EXPECT_EQ(r.out, "No program ended (SERVICE_RESULT=resources EXIT_CODE= EXIT_STATUS=): nothing changed\n");
  EXPECT_EQ(ReadAll(RecordPath()), record);
  EXPECT_TRUE(ReadAll(box_.ProgramPath()) == ReadAll(TOVAK_AGENT_BINARY));
  // The first pass is still watched.
  r = AfterPassWith(kCoreDump);
  EXPECT_EQ(r.out.rfind("Rolled back to version 1.0-old", 0), 0u) << r.out;
}

}  // namespace
}  // namespace tovak::testing
