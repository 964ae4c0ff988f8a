// The update installer brings the last-pass summary and the metrics up to
// date: an install is counted and names the new program, a refusal of the
// channel's program shows as refused (remembered, so not pending).
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "e2e/agent_sandbox.h"
#include "environments.h"
#include "os/file_md5.h"

namespace tovak::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

TEST(InstallerStatus, InstallsAndRefusalsReachSummaryAndMetrics) {
  AgentSandbox box;
  fs::create_directories(box.Host("/var/lib/prometheus/node-exporter"));
  WriteAll(box.ProgramPath(), "#!/bin/sh\necho old program\n");
  const std::string md5 = os::HashFileMD5(TOVAK_AGENT_BINARY).value;
  const std::string checksum = box.ProgramPath() + ".md5";
  auto summary = [&] { return Json::parse(ReadAll(box.Host("/opt/tovakagent/etc/last_pass.json"))); };
  auto metrics = [&] { return ReadAll(box.Host("/var/lib/prometheus/node-exporter/tovakagent.prom")); };
  auto run = [&] { return RunProcess({TOVAK_INSTALLER_BINARY}, box.env); };

  // Refused: the download is not the published program.
  WriteAll(box.ProgramPath() + ".new", "#!/bin/sh\necho other\n");
  WriteAll(checksum, R"({"MD5":")" + md5 + "\"}");
  ProcessResult r = run();
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line: " << r.out;
  Json s = summary();
  EXPECT_EQ(s["update"]["pending"], false);
  EXPECT_NE(s["update"]["refused"].get<std::string>().find("differs from the published " + md5), std::string::npos) << s;
  EXPECT_NE(metrics().find("\ntovakagent_update_refused 1\n"), std::string::npos) << metrics();
  EXPECT_NE(s["update_refused_since"], "");
  EXPECT_EQ(metrics().find("\ntovakagent_update_refused_since_timestamp_seconds 0\n"), std::string::npos) << metrics();

  // Installed: counted, the new program named, the refusal gone.
  fs::copy_file(TOVAK_AGENT_BINARY, box.ProgramPath() + ".new", fs::copy_options::overwrite_existing);
  r = run();
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line: " << r.out;
  s = summary();
  EXPECT_EQ(s["installer"]["installs"], 1);
  EXPECT_EQ(s["installer"]["rollbacks"], 0);
  EXPECT_NE(s["installer"]["last_install"], "");
  EXPECT_EQ(s["program"]["version"], AGENT_SHORT_SHA);
  EXPECT_EQ(s["program"]["md5"], md5);
  EXPECT_EQ(s["update"], Json({{"pending", false}, {"refused", ""}, {"waiting", ""}}));
  EXPECT_NE(metrics().find("\ntovakagent_installer_installs_total 1\n"), std::string::npos) << metrics();
  EXPECT_NE(metrics().find("\ntovakagent_update_refused 0\n"), std::string::npos) << metrics();
  EXPECT_NE(metrics().find("\ntovakagent_update_refused_since_timestamp_seconds 0\n"), std::string::npos) << metrics();

  // Nothing to install: nothing counted.
  run();
  EXPECT_EQ(summary()["installer"]["installs"], 1);
}

}  // namespace
}  // namespace tovak::testing
