// The update installer run for real in a fresh root: a download is installed
// only when it is the published program and answers -version; anything else
// is left exactly as it was found.
#include <filesystem>
#include <string>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/md5.h"
#include "e2e/agent_sandbox.h"
#include "environments.h"
#include "support/temp_dir.h"

namespace tovak::testing {
namespace {

namespace fs = std::filesystem;

constexpr char kOldProgram[] = "#!/bin/sh\necho old program\n";

class InstallUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    // The installed program: a small script with a mode of its own.
    WriteAll(box_.ProgramPath(), kOldProgram);
    fs::permissions(box_.ProgramPath(), static_cast<fs::perms>(0750));
  }

  std::string NewPath() const { return box_.ProgramPath() + ".new"; }
  std::string OldPath() const { return box_.ProgramPath() + ".old"; }
  std::string ChecksumPath() const { return box_.ProgramPath() + ".md5"; }

  // A download as the agent leaves it: mode 0644, not executable.
  void Download(const std::string& content) const {
    WriteAll(NewPath(), content);
    fs::permissions(NewPath(), static_cast<fs::perms>(0644));
  }

  ProcessResult RunInstaller() const { return RunProcess({TOVAK_INSTALLER_BINARY}, box_.env); }

  AgentSandbox box_;
};

std::string MD5Of(const std::string& path) { return base::HashFileMD5(path).value; }

TEST_F(InstallUpdate, MatchingDownloadReplacesTheProgramAndKeepsTheOldOne) {
  const std::string agent = ReadAll(TOVAK_AGENT_BINARY);
  Download(agent);
  WriteAll(ChecksumPath(), R"({"FileName":"tovakagent-updater.bin","MD5":")" + MD5Of(TOVAK_AGENT_BINARY) + "\"}");

  ProcessResult r = RunInstaller();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string("Installed version ") + AGENT_SHORT_SHA + " as " + box_.ProgramPath() + " (previous program kept as .old)\n");
  EXPECT_TRUE(ReadAll(box_.ProgramPath()) == agent);
  EXPECT_EQ(FileMode(box_.ProgramPath()), 0750u);
  EXPECT_EQ(ReadAll(OldPath()), kOldProgram);
  EXPECT_FALSE(fs::exists(NewPath()));

  // The installed program runs, and the next run finds nothing to do.
  EXPECT_EQ(box_.Run({"-version"}).status, 0);
  r = RunInstaller();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "No new program to install: " + NewPath() + " is absent\n");
  EXPECT_TRUE(ReadAll(box_.ProgramPath()) == agent);
}

TEST_F(InstallUpdate, BadDownloadsAreLeftAlone) {
  const std::string agent = ReadAll(TOVAK_AGENT_BINARY);
  const std::string agent_md5 = MD5Of(TOVAK_AGENT_BINARY);
  const std::string failing = "#!/bin/sh\necho broken >&2\nexit 3\n";
  const std::string silent = "#!/bin/sh\necho hello\n";
  auto published = [](const std::string& md5) {
    return R"({"FileName":"tovakagent-updater.bin","MD5":")" + md5 + "\"}";
  };
  std::string upper_md5 = agent_md5;
  for (char& ch : upper_md5) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // "OWN" in a checksum stands for the download's own MD5; no checksum text: no file.
  struct Case {
    std::string name, download, checksum, why;
  };
  const Case cases[] = {
      {"mismatching", agent, published("0123456789abcdef0123456789abcdef"),
       "its MD5 " + agent_md5 + " differs from the published 0123456789abcdef0123456789abcdef"},
      {"truncated", agent.substr(0, agent.size() / 2), published(agent_md5), "differs from the published " + agent_md5},
      {"upper-case checksum", agent, published(upper_md5), "differs from the published " + upper_md5},
      {"fails -version", failing, published("OWN"), "-version failed: exit status 3"},
      {"prints no version", silent, published("OWN"), "-version printed no version line"},
      {"checksum without MD5", agent, R"({"FileName":"tovakagent-updater.bin"})", "checksum file names no MD5"},
      {"checksum not JSON", agent, "<html>", "checksum file: "},
      {"no checksum file", agent, "", "open " + ChecksumPath() + ": no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(ChecksumPath());
    Download(c.download);
    if (!c.checksum.empty()) {
      std::string text = c.checksum;
      if (size_t own = text.find("OWN"); own != std::string::npos) text.replace(own, 3, MD5Of(NewPath()));
      WriteAll(ChecksumPath(), text);
    }

    ProcessResult r = RunInstaller();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("Not installing " + NewPath() + ": ", 0), 0u) << r.out;
    EXPECT_NE(r.out.find(c.why), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line: " << r.out;
    EXPECT_EQ(ReadAll(box_.ProgramPath()), kOldProgram);
    EXPECT_EQ(FileMode(box_.ProgramPath()), 0750u);
    EXPECT_TRUE(ReadAll(NewPath()) == c.download);
    EXPECT_EQ(FileMode(NewPath()), 0644u);
    EXPECT_FALSE(fs::exists(OldPath()));
  }
}

}  // namespace
}  // namespace tovak::testing
