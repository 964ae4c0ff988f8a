// The release floor as the installer applies it: a machine never takes a
// release older than the program it runs, whatever its record says.
#include <filesystem>

#include <gtest/gtest.h>

#include "base/json.h"
#include "installer_fixture.h"
#include "support/fake_backend.h"
#include "support/key_sets.h"
#include "update/key_set.h"

namespace tovak::testing {
namespace {

class ReleaseFloor : public InstallerFixture {
 protected:
  void SetUp() override {
    InstallerFixture::SetUp();
    WriteAll(box_.Host("/opt/tovakagent/etc/update-root.pem"), root_.public_pem());
    WriteAll(box_.Host("/opt/tovakagent/etc/update-keyset.package"), fleet_.Publish(root_, {&key_}));
  }

  // A download of content signed as release n, the way the pass leaves it.
  void Offer(const std::string& content, int64_t n) {
    Download(content);
    Publish(base::MD5Hex(content));
    Sign(key_, n);
  }
  std::string Refusal(int64_t n, int64_t floor) const {
    return "Not installing " + NewPath() + ": release " + std::to_string(n) + " is not newer than the installed release " +
           std::to_string(floor) + "\n";
  }

  SigningKey root_, key_;
  KeySetPublisher fleet_;
};

TEST_F(ReleaseFloor, ANewMachineAReinstallAndADamagedRecordTakeNothingOlderThanTheirProgram) {
  // A fresh install: no record, only the package's number of its program.
  WriteAll(box_.Host("/opt/tovakagent/etc/update-package.release"), "10\n");
  const std::string agent = ReadAll(TOVAK_AGENT_BINARY);
  Offer(agent, 9);
  EXPECT_EQ(RunInstaller().out, Refusal(9, 10));
  EXPECT_EQ(ReadAll(box_.ProgramPath()), kOldProgram);

  Offer(agent, 11);
  ProcessResult r = RunInstaller();
  ASSERT_NE(r.out.find("(release 11, signature verified"), std::string::npos) << r.out;
  auto kept = base::json::Parse(ReadAll(box_.Host("/opt/tovakagent/etc/.installed_release"))).value;
  EXPECT_EQ(kept["SignedBy"], update::KeyName(key_.public_pem()));
  EXPECT_NE(kept["Statement"].get<std::string>().find("\"Release\":11,"), std::string::npos);

  // The record damaged (set aside, rewritten empty): the kept statement holds the floor.
  WriteAll(RecordPath(), "{garbage");
  Offer(kOldProgram, 11);
  r = RunInstaller();
  EXPECT_EQ(r.out.rfind(Refusal(11, 11).substr(0, Refusal(11, 11).size() - 1) + " (update record unreadable", 0), 0u) << r.out;
  EXPECT_TRUE(ReadAll(box_.ProgramPath()) == agent);
  std::filesystem::remove(box_.Host("/opt/tovakagent/etc/.update_record"));
  Offer(kOldProgram, 10);
  EXPECT_EQ(RunInstaller().out, Refusal(10, 11));
  Offer(kOldProgram, 12);
  EXPECT_NE(RunInstaller().out.find("(release 12, signature verified"), std::string::npos);
}

TEST_F(ReleaseFloor, AMachineMovedToAChannelBehindItWaitsAndSaysSo) {
  FakeBackend backend;
  InstallTheAgentAgainst(backend);
  ServePublishedReleases(backend);
  // Release 8 came from beta; the backend then moved the machine to production, at release 3.
  WriteAll(box_.Host("/opt/tovakagent/etc/update-package.release"), "8\n");
  box_.WriteState(R"({"MachineID":"m-1","Enabled":false,"Name":"","UpdateChannel":"production"})");
  WriteAll(backend.dir() + "/build.bin", ReadAll(TOVAK_AGENT_BINARY) + "\nrelease 3\n");
  std::filesystem::permissions(backend.dir() + "/build.bin", static_cast<std::filesystem::perms>(0755));
  auto publish = [&](int n) {
    ProcessResult r = RunProcess({"/bin/sh", TOVAK_SOURCE_DIR "/scripts/release.sh", "--test-build", "--key", key_.private_key_path(),
                                  "--channel", "production", "--release", std::to_string(n), backend.dir() + "/build.bin",
                                  backend.dir() + "/updates"},
                                 {{"PATH", "/usr/bin:/bin"}});
    ASSERT_EQ(r.status, 0) << r.err;
  };
  publish(3);
  const std::string warning =
      "Channel production is behind this machine: its current release 3 is not newer than this machine's release 8; "
      "waiting for a newer release of the channel";
  auto warnings = [&] {
    int n = 0;
    for (const auto& line : box_.LogLines()) n += line["level"] == "warning" && line["msg"] == warning ? 1 : 0;
    return n;
  };
  std::filesystem::create_directories(box_.Host("/var/lib/prometheus/node-exporter"));
  auto sample = [&](const std::string& name) {
    const std::string metrics = ReadAll(box_.Host("/var/lib/prometheus/node-exporter/tovakagent.prom"));
    size_t at = metrics.find("\n" + name + " ");
    if (at == std::string::npos) return std::string("none");
    at += name.size() + 2;
    return metrics.substr(at, metrics.find('\n', at) - at);
  };
  auto summary = [&] { return nlohmann::json::parse(ReadAll(box_.Host("/opt/tovakagent/etc/last_pass.json"))); };
  auto release = [&] { return summary()["release"]; };
  std::string behind_since;
  for (int pass = 0; pass < 2; pass++) {
    EXPECT_EQ(box_.Run({}).status, 0);
    EXPECT_EQ(warnings(), 1) << "once per release of the channel";
    EXPECT_FALSE(std::filesystem::exists(NewPath()));
    EXPECT_EQ(release()["waiting"], true);
    EXPECT_EQ(release()["channel_release"], 3);
    EXPECT_EQ(release()["installed"], 8);
    // Dated by the first pass that saw it, as the behind alert counts.
    if (pass == 0) behind_since = summary()["channel_behind_since"];
    EXPECT_NE(behind_since, "");
    EXPECT_EQ(summary()["channel_behind_since"], behind_since);
    // The channel's release is refused as not newer from the same pass on.
    EXPECT_EQ(sample("tovakagent_release_channel_behind"), "1");
    EXPECT_EQ(sample("tovakagent_update_refused"), "1");
    EXPECT_EQ(sample("tovakagent_update_pending"), "0");
    EXPECT_NE(sample("tovakagent_release_channel_behind_since_timestamp_seconds"), "0");
    EXPECT_EQ(sample("tovakagent_release_channel_behind_since_timestamp_seconds"),
              sample("tovakagent_update_refused_since_timestamp_seconds"));
  }
  // The channel passes the machine: the wait ends and the release comes.
  publish(9);
  EXPECT_EQ(box_.Run({}).status, 0);
  EXPECT_TRUE(std::filesystem::exists(NewPath()));
  EXPECT_EQ(release()["waiting"], false);
  EXPECT_EQ(release()["channel_release"], 0);
  EXPECT_EQ(summary()["channel_behind_since"], "");
  EXPECT_EQ(sample("tovakagent_release_channel_behind_since_timestamp_seconds"), "0");
}

}  // namespace
}  // namespace tovak::testing
