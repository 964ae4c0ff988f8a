// The update installer reads the operator's override file as the agent does,
// and answers --help and --version.
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "e2e/agent_sandbox.h"
#include "environments.h"
#include "os/file_md5.h"

namespace tovak::testing {
namespace {

namespace fs = std::filesystem;

TEST(InstallerOverride, TheTextfileDirectoryMovesAndABadLineIsSaid) {
  AgentSandbox box;
  fs::create_directories(box.Host("/srv/textfile"));
  // The directory the override moves away from exists too, so the file's absence there later shows
  // the setting was followed, not that there was nowhere to write.
  fs::create_directories(box.Host("/var/lib/prometheus/node-exporter"));
  fs::create_directories(box.Host("/etc/tovakagent"));
  std::string conf = box.Host("/etc/tovakagent/agent.conf");
  WriteAll(conf, "textfile_dir = /srv/textfile\nproxy = proxy.corp:3128\n");
  ::chmod(conf.c_str(), 0600);
  WriteAll(box.ProgramPath(), "#!/bin/sh\necho old program\n");
  WriteAll(box.ProgramPath() + ".new", "#!/bin/sh\necho other\n");
  // This sum is the agent binary's, so it matches neither script above; the run must still exit 0
  // and write the metrics file.
  WriteAll(box.ProgramPath() + ".md5", R"({"MD5":")" + os::HashFileMD5(TOVAK_AGENT_BINARY).value + "\"}");
  ProcessResult r = RunProcess({TOVAK_INSTALLER_BINARY}, box.env);
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(fs::exists(box.Host("/srv/textfile/tovakagent.prom")));
  EXPECT_FALSE(fs::exists(box.Host("/var/lib/prometheus/node-exporter/tovakagent.prom")));
  // Compares all of stderr, so one more message about the mismatched download would fail here.
  EXPECT_EQ(r.err, conf + " line 2: proxy: not an http or https URL; the built-in value is used\n");
}

TEST(InstallerUsage, HelpAndVersionAnswerAndChangeNothing) {
  AgentSandbox box;
  struct Case {
    std::string arg;
    int status;
    std::string out_part;
    std::string err_part;
  };
  // The cases share one box, so the single check after the loop covers all four runs.
  for (const Case& c : std::vector<Case>{
           {"--help", 0, "Usage: tovakagent-update-install", ""},
           {"-h", 0, "--after-pass", ""},
           {"--version", 0, std::string("tovakagent-update-install ") + AGENT_SHORT_SHA + "\n", ""},
           {"status", 2, "", "unknown argument: status"},
       }) {
    ProcessResult r = RunProcess({TOVAK_INSTALLER_BINARY, c.arg}, box.env);
    EXPECT_EQ(r.status, c.status) << c.arg;
    EXPECT_NE(r.out.find(c.out_part), std::string::npos) << c.arg << ": " << r.out;
    EXPECT_NE(r.err.find(c.err_part), std::string::npos) << c.arg << ": " << r.err;
  }
  EXPECT_FALSE(fs::exists(box.Host("/opt/tovakagent/etc/last_pass.json")));
}

}  // namespace
}  // namespace tovak::testing
