// One start of the service as its unit runs it, with the real agent against a
// real update endpoint: the installer before the pass (--before-pass), the
// pass, the installer after it (--after-pass). A download is installed right
// after a pass that found it published, never at a start; a pass that ran
// into its limit while waiting on the network gives no verdict.
#include <sys/stat.h>
#include <unistd.h>
#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "base/md5.h"
#include "environments.h"
#include "installer_fixture.h"
#include "support/fake_backend.h"

namespace tovak::testing {
namespace {

namespace fs = std::filesystem;
using JsonValue = nlohmann::json;

class PassCycle : public InstallerFixture {
 protected:
  void SetUp() override {
    InstallerFixture::SetUp();
    box_.env["TOVAK_TEST_UPDATE_URL"] = backend_.url();
    box_.env["SSL_CERT_FILE"] = backend_.ca_file();
    // The running agent; the channel's release is the same program with bytes appended.
    fs::copy_file(TOVAK_AGENT_BINARY, box_.ProgramPath(), fs::copy_options::overwrite_existing);
    agent_ = ReadAll(TOVAK_AGENT_BINARY);
    release_ = agent_ + "\nrelease 1\n";
    WriteAll(backend_.dir() + "/release.bin", release_);
  }

  // The channel's checksum file names md5 and serves the release; with
  // `fault`, the program's answer is broken that way.
  void Serve(const std::string& md5, const JsonValue& program_extra = JsonValue::object()) const {
    JsonValue program = {{"method", {"HEAD", "GET"}},
                    {"path", "/linux/tovakagent/beta/tovakagent-updater.bin"},
                    {"body_file", "release.bin"}};
    program.update(program_extra);
    backend_.SetRoutes(JsonValue::array({{{"method", {"HEAD", "GET"}},
                                     {"path", "/linux/tovakagent/beta/tovakagent-updater.bin.md5"},
                                     {"body_json", {{"FileName", "tovakagent-updater.bin"}, {"MD5", md5}}}},
                                    program}));
  }
  void Unreachable() const {
    backend_.SetRoutes(JsonValue::array({{{"method", {"HEAD", "GET"}}, {"path_prefix", "/linux/"}, {"status", 503}}}));
  }

  std::string BeforePass() const { return RunInstaller({}, {"--before-pass"}).out; }
  std::string AfterPass(int status) const { return RunInstaller(Exited(status), {"--after-pass"}).out; }
  // The pass, then the installer with the outcome systemd would hand it.
  std::string PassAndAfter() const {
    ProcessResult pass = box_.Run({});
    EXPECT_EQ(pass.status, 0) << pass.err;
    return AfterPass(pass.status);
  }

  FakeBackend backend_;
  std::string agent_;
  std::string release_;
};

// The channel withdraws a release between the pass that downloaded it and the
// next start (here the install after that pass did not happen: run by hand,
// or the installer was killed). The start installs nothing and drops the old
// checksum file; only what the next pass finds published decides.
TEST_F(PassCycle, AWithdrawalBetweenAPassAndTheNextStartIsNeverInstalled) {
  const std::string agent_md5 = base::MD5Hex(agent_);
  const std::string release_md5 = base::MD5Hex(release_);
  struct Case {
    std::string name;
    std::function<void()> channel;  // what the channel serves at the next pass
    std::string after;              // the installer's second line after it
    bool installed;
  };
  const Case cases[] = {
      {"still published", [&] { Serve(release_md5); },
       std::string("Installed version ") + AGENT_SHORT_SHA + " as " + box_.ProgramPath() + " (previous program kept as .old)",
       true},
      {"withdrawn", [&] { Serve(agent_md5); },
       "Nothing to install: the published program (MD5 " + agent_md5 + ") is the installed one; " + NewPath() +
           " is left as it is",
       false},
      {"channel unreachable", [&] { Unreachable(); },
       "Not installing " + NewPath() + ": no checksum file from the last pass (it did not reach the channel); a pass "
       "that finds it published installs it",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& p : {OldPath(), RecordPath(), NewPath(), ChecksumPath()}) fs::remove(p);
    fs::copy_file(TOVAK_AGENT_BINARY, box_.ProgramPath(), fs::copy_options::overwrite_existing);
    Serve(release_md5);
    ProcessResult pass = box_.Run({});
    ASSERT_EQ(pass.status, 0) << pass.err;
    ASSERT_TRUE(ReadAll(NewPath()) == release_);

    EXPECT_EQ(BeforePass(), "Not installing " + NewPath() +
                                " before the pass: it is installed after a pass that finds it still published\n");
    EXPECT_TRUE(ReadAll(box_.ProgramPath()) == agent_) << "nothing installed at the start";
    EXPECT_FALSE(fs::exists(ChecksumPath())) << "the previous pass's checksum file is gone";

    c.channel();
    EXPECT_EQ(PassAndAfter(), "Pass ended with exited 0\n" + c.after + "\n");
    EXPECT_TRUE(ReadAll(box_.ProgramPath()) == (c.installed ? release_ : agent_));
  }
}

// Installed right after the pass that downloaded it, so the next start runs
// the new program's first pass, which decides whether it stays.
TEST_F(PassCycle, ADownloadIsInstalledAfterItsPassAndTheNextPassIsItsFirst) {
  Serve(base::MD5Hex(release_));
  EXPECT_EQ(BeforePass(), "Nothing to install before the pass\n");
  EXPECT_EQ(PassAndAfter(), std::string("Pass ended with exited 0\nInstalled version ") + AGENT_SHORT_SHA + " as " +
                                box_.ProgramPath() + " (previous program kept as .old)\n");
  EXPECT_TRUE(ReadAll(box_.ProgramPath()) == release_);
  EXPECT_FALSE(fs::exists(NewPath()));
  EXPECT_EQ(BeforePass(), "Nothing to install before the pass\n");
  EXPECT_EQ(PassAndAfter(), std::string("Kept version ") + AGENT_SHORT_SHA + " (MD5 " + base::MD5Hex(release_) +
                                "): its first pass ended with exited 0\n");
}

// The first pass of a new program runs into the pass limit: while a download
// trickles from a stalled endpoint (status 4, no verdict: the next pass
// decides), or queued behind a lock that is never released, which is no
// network wait (status 3, rolled back).
TEST_F(PassCycle, APassLimitOnTheNetworkGivesNoVerdictOneElsewhereRollsBack) {
  // Far larger than what arrives before the limit: the download is still
  // under way, at a speed above the transport's minimum, when it strikes.
  WriteAll(backend_.dir() + "/endless.bin", std::string(4 << 20, 'x'));
  const std::string installed = std::string("version ") + AGENT_SHORT_SHA + " (MD5 " + base::MD5Hex(agent_) + ")";
  struct Case {
    std::string name;
    std::function<ProcessResult()> pass;
    int status;
    std::string err;
    std::string after;
    bool rolled_back;
  };
  const Case cases[] = {
      {"download from a stalled endpoint",
       [&] {
         Serve(base::MD5Hex(release_), {{"body_file", "endless.bin"},
                                        {"fault", "trickle"},
                                        {"trickle_bytes", 2048},
                                        {"trickle_seconds", 200}});
         box_.env["TOVAK_TEST_TIME_SCALE"] = "0.004";
         return box_.Run({});
       },
       4, "Pass time limit of 6s reached while waiting on the network: the pass ends here",
       "Pass ended at its time limit while waiting on the network (exited 4): no verdict on " + installed +
           ", its next pass decides\n",
       false},
      {"queued behind a lock", [&] { return box_.RunIntoPassLimit(); }, 3,
       "Pass time limit of 3s reached: the pass ends here",
       "Rolled back to version 1.0-old (MD5 " + base::MD5Hex(kOldProgram) + "): " + installed +
           " ended its first pass with exited 3; its MD5 will not be installed again\n",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& p : {OldPath(), RecordPath(), NewPath(), ChecksumPath()}) fs::remove(p);
    WriteAll(box_.ProgramPath(), kOldProgram);
    Download(agent_);
    Publish(base::MD5Hex(agent_));
    ASSERT_EQ(RunInstaller().out.rfind("Installed version ", 0), 0u);

    ProcessResult pass = c.pass();
    EXPECT_EQ(pass.status, c.status) << pass.err;
    EXPECT_NE(pass.err.find(c.err), std::string::npos) << pass.err;
    EXPECT_EQ(AfterPass(pass.status), c.after);
    EXPECT_TRUE(ReadAll(box_.ProgramPath()) == (c.rolled_back ? std::string(kOldProgram) : agent_));
    if (!c.rolled_back) {
      // Still the first pass: the next one decides.
      EXPECT_EQ(AfterPass(0), "Kept " + installed + ": its first pass ended with exited 0\n");
    }
  }
}

// What a killed run left (its copy of the download, the second name of the
// program on its way to .old) is removed by the next run, whichever it is.
TEST_F(PassCycle, ARunRemovesTheTemporariesAKilledRunLeft) {
  const std::string copy = box_.Host("/opt/tovakagent/bin/.tovakagent-updater.bin.install.tmp");
  const std::string old_tmp = OldPath() + ".tmp";
  const std::string removed = " (removed " + copy + " and " + old_tmp + ", left by a killed run)";
  struct Case {
    std::string name;
    std::function<std::string()> run;
    std::string line;
  };
  const Case cases[] = {
      {"before a pass", [&] { return BeforePass(); }, "Nothing to install before the pass" + removed + "\n"},
      {"after a pass", [&] { return AfterPass(0); }, "Pass ended with exited 0" + removed + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteAll(copy, "half a program");
    ASSERT_EQ(::link(box_.ProgramPath().c_str(), old_tmp.c_str()), 0);
    EXPECT_EQ(c.run(), c.line);
    EXPECT_FALSE(fs::exists(copy));
    EXPECT_FALSE(fs::exists(old_tmp));
    EXPECT_TRUE(ReadAll(box_.ProgramPath()) == agent_);
  }
}

// A program kept elsewhere behind a symbolic link: the new program never gets
// the link's own mode (0777) or owner but those of the file it names, and
// becomes a file of its own in bin/; the link goes to .old, so a rollback
// puts it back. A link that names nothing cannot be kept: nothing installed.
TEST_F(PassCycle, ALinkedProgramsModeAndOwnerComeFromTheFileItNames) {
  const std::string target = box_.Host("/data/tovakagent-updater.bin");
  fs::create_directories(fs::path(target).parent_path());
  fs::rename(box_.ProgramPath(), target);
  fs::permissions(target, static_cast<fs::perms>(0750));
  ASSERT_EQ(::chown(target.c_str(), 0, 4321), 0);
  fs::create_symlink(target, box_.ProgramPath());

  Serve(base::MD5Hex(release_));
  EXPECT_EQ(PassAndAfter(), std::string("Pass ended with exited 0\nInstalled version ") + AGENT_SHORT_SHA + " as " +
                                box_.ProgramPath() + " (previous program kept as .old, in place of the link to " +
                                target + ")\n");
  struct stat st {};
  ASSERT_EQ(::lstat(box_.ProgramPath().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(st.st_gid, 4321u);
  EXPECT_TRUE(ReadAll(box_.ProgramPath()) == release_);
  EXPECT_TRUE(ReadAll(target) == agent_) << "the file behind the link is left alone";
  EXPECT_EQ(fs::read_symlink(OldPath()), target);

  ProcessResult crashed = RunInstaller({{"SERVICE_RESULT", "core-dump"}, {"EXIT_CODE", "dumped"}, {"EXIT_STATUS", "SEGV"}},
                                       {"--after-pass"});
  EXPECT_EQ(crashed.out.rfind("Rolled back to ", 0), 0u) << crashed.out;
  EXPECT_EQ(fs::read_symlink(box_.ProgramPath()), target);

  fs::remove(target);
  Download(release_);
  Publish(base::MD5Hex(release_ + "another"));
  EXPECT_EQ(RunInstaller().out, "Not installing " + NewPath() + ": the installed program cannot be kept for a rollback: stat " +
                                    box_.ProgramPath() + " (a link to " + target + "): no such file or directory\n");
  EXPECT_TRUE(fs::is_symlink(box_.ProgramPath()));
}

}  // namespace
}  // namespace tovak::testing
