// The installer run after each pass with the outcome systemd hands it
// (SERVICE_RESULT, EXIT_CODE, EXIT_STATUS): a new program whose first pass
// ends worse than the previous program's last pass is rolled back and never
// installed again; any other end keeps it for good.
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "environments.h"
#include "installer_fixture.h"

namespace tovak::testing {
namespace {

namespace fs = std::filesystem;
using Outcome = std::map<std::string, std::string>;

Outcome Exited(int status) {
  return {{"SERVICE_RESULT", status == 0 ? "success" : "exit-code"},
          {"EXIT_CODE", "exited"},
          {"EXIT_STATUS", std::to_string(status)}};
}
const Outcome kCoreDump = {{"SERVICE_RESULT", "core-dump"}, {"EXIT_CODE", "dumped"}, {"EXIT_STATUS", "SEGV"}};
const Outcome kKilled = {{"SERVICE_RESULT", "signal"}, {"EXIT_CODE", "killed"}, {"EXIT_STATUS", "KILL"}};
const Outcome kTimeout = {{"SERVICE_RESULT", "timeout"}, {"EXIT_CODE", "killed"}, {"EXIT_STATUS", "TERM"}};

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
  struct Case {
    std::string name;
    std::optional<Outcome> previous;  // the old program's last pass, when one was recorded
    Outcome first;
    bool rolled_back;
    std::string end;
  };
  const Case cases[] = {
      {"core dump", Exited(0), kCoreDump, true, "dumped SEGV"},
      {"killed", Exited(1), kKilled, true, "killed KILL"},
      {"timeout", Exited(2), kTimeout, true, "timeout"},
      {"status 2 after 0", Exited(0), Exited(2), true, "exited 2"},
      {"status 2 after 1", Exited(1), Exited(2), true, "exited 2"},
      {"status 2 after 2", Exited(2), Exited(2), false, "exited 2"},
      {"status 2 after a crash", kCoreDump, Exited(2), false, "exited 2"},
      {"status 2, previous unknown", std::nullopt, Exited(2), false, "exited 2"},
      {"status 0", Exited(0), Exited(0), false, "exited 0"},
      {"status 1", Exited(0), Exited(1), false, "exited 1"},
  };
  const std::string agent = ReadAll(TOVAK_AGENT_BINARY);
  const std::string agent_md5 = MD5Of(TOVAK_AGENT_BINARY);
  const std::string old_md5 = base::MD5Hex(kOldProgram);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& p : {OldPath(), RecordPath(), NewPath()}) fs::remove(p);
    WriteAll(box_.ProgramPath(), kOldProgram);
    if (c.previous) {
      EXPECT_EQ(AfterPassWith(*c.previous).status, 0);
    }
    InstallAgent();

    ProcessResult r = AfterPassWith(c.first);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line: " << r.out;
    const std::string fresh = std::string("version ") + AGENT_SHORT_SHA + " (MD5 " + agent_md5 + ")";
    if (c.rolled_back) {
      EXPECT_EQ(r.out, "Rolled back to version 1.0-old (MD5 " + old_md5 + "): " + fresh + " ended its first pass with " +
                           c.end + "; its MD5 will not be installed again\n");
      EXPECT_EQ(ReadAll(box_.ProgramPath()), kOldProgram);
      EXPECT_EQ(FileMode(box_.ProgramPath()), 0750u);
      // Offered again, it is skipped; the old program stays.
      Download(agent);
      r = RunInstaller();
      EXPECT_EQ(r.out, "Not installing " + NewPath() + ": the published MD5 " + agent_md5 +
                           " is of a program rolled back on this machine; skipped\n");
      EXPECT_EQ(ReadAll(box_.ProgramPath()), kOldProgram);
    } else {
      EXPECT_EQ(r.out, "Kept " + fresh + ": its first pass ended with " + c.end + "\n");
      EXPECT_TRUE(ReadAll(box_.ProgramPath()) == agent);
      // Later passes never roll it back, however they end.
      r = AfterPassWith(kCoreDump);
      EXPECT_EQ(r.out, "Pass ended with dumped SEGV\n");
      EXPECT_TRUE(ReadAll(box_.ProgramPath()) == agent);
    }
  }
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
