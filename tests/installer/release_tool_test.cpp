// The release tool keeps every release it wrote in a directory of its own,
// puts one back in one command, checks "must grow" against all of them, and
// writes a compressed copy and the rollout share into the signed statement.
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/md5.h"
#include "support/process.h"
#include "support/signing_keys.h"
#include "support/temp_dir.h"

namespace tovak::testing {
namespace {

namespace fs = std::filesystem;

class ReleaseDirectories : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int n : {1, 2}) {
      WriteAll(Build(n), ReadAll(TOVAK_AGENT_BINARY) + "\nbuild " + std::to_string(n) + "\n");
      fs::permissions(Build(n), static_cast<fs::perms>(0755));
    }
  }
  std::string Build(int n) const { return dir_.Join("build" + std::to_string(n) + ".bin"); }
  ProcessResult Tool(std::vector<std::string> args) const {
    std::vector<std::string> argv{"/bin/sh", TOVAK_SOURCE_DIR "/scripts/release.sh"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProcess(argv, {{"PATH", "/usr/bin:/bin"}});
  }
  ProcessResult Release(const std::string& channel, int number, int build, std::vector<std::string> more = {}) const {
    std::vector<std::string> args = {"--test-build", "--key", key_.private_key_path(), "--channel", channel,
                                     "--release", std::to_string(number)};
    args.insert(args.end(), more.begin(), more.end());
    args.push_back(Build(build));
    args.push_back(out_);
    return Tool(args);
  }
  std::string Channel(const std::string& channel) const { return out_ + "/linux/tovakagent/" + channel; }
  std::string Kept(const std::string& channel, int number) const {
    return out_ + "/releases/" + channel + "/" + std::to_string(number);
  }
  // The names and contents of a directory's files.
  static std::map<std::string, std::string> Files(const std::string& dir) {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::directory_iterator(dir)) files[e.path().filename().string()] = ReadAll(e.path().string());
    return files;
  }

  TempDir dir_;
  SigningKey key_;
  std::string out_ = dir_.Join("out");
};

TEST_F(ReleaseDirectories, EveryReleaseIsKeptAndOneIsPutBackInOneCommand) {
  ProcessResult r = Release("beta", 11, 1);
  ASSERT_EQ(r.status, 0) << r.err;
  r = Release("beta", 12, 2, {"--rollout", "10"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("put it back later with: "), std::string::npos) << r.out;
  EXPECT_EQ(Files(Channel("beta")), Files(Kept("beta", 12)));

  // The statement names the compressed copy and the share, in this order,
  // and is signed; the copy inflates to the program.
  const auto kept = Files(Kept("beta", 12));
  const std::string& gz = kept.at("tovakagent-updater.bin.gz");
  EXPECT_EQ(kept.at("tovakagent-updater.bin.release"),
            R"({"Channel":"beta","Release":12,"SHA256":")" + base::SHA256Hex(ReadAll(Build(2))) + R"(","GzipSize":)" +
                std::to_string(gz.size()) + R"(,"GzipSHA256":")" + base::SHA256Hex(gz) + R"(","Rollout":10})" + "\n");
  EXPECT_LT(kept.at("tovakagent-updater.bin.release").size(), 1024u);
  EXPECT_EQ(kept.at("tovakagent-updater.bin.sig"), key_.SignatureFileFor(Kept("beta", 12) + "/tovakagent-updater.bin.release"));
  ProcessResult inflated = RunProcess({"/bin/gzip", "-dc", Kept("beta", 12) + "/tovakagent-updater.bin.gz"}, {});
  EXPECT_EQ(inflated.status, 0) << inflated.err;
  EXPECT_TRUE(inflated.out == ReadAll(Build(2)));
  EXPECT_LT(gz.size(), kept.at("tovakagent-updater.bin").size() / 2);

  // Widened: the same program and number with a larger share (or all
  // machines) replaces the statement; a smaller share or another program is
  // no widening.
  const std::string statement12 = kept.at("tovakagent-updater.bin.release");
  EXPECT_EQ(Release("beta", 12, 2, {"--rollout", "5"}).status, 1);
  EXPECT_EQ(Release("beta", 12, 1, {"--rollout", "50"}).status, 1);
  EXPECT_EQ(Files(Kept("beta", 12)).at("tovakagent-updater.bin.release"), statement12);
  r = Release("beta", 12, 2, {"--rollout", "50"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto widened = Files(Kept("beta", 12));
  EXPECT_NE(widened.at("tovakagent-updater.bin.release").find(R"(,"Rollout":50})"), std::string::npos);
  EXPECT_TRUE(widened.at("tovakagent-updater.bin") == kept.at("tovakagent-updater.bin"));
  ASSERT_EQ(Release("beta", 12, 2).status, 0);
  EXPECT_EQ(Files(Kept("beta", 12)).at("tovakagent-updater.bin.release").find("Rollout"), std::string::npos);
  EXPECT_EQ(Files(Channel("beta")), Files(Kept("beta", 12)));
  EXPECT_EQ(Release("beta", 12, 2).status, 1) << "all machines already";

  // Withdrawn: release 11's files are the channel's again, byte for byte.
  r = Tool({"--put-back", "11", "--channel", "beta", out_});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Files(Channel("beta")), Files(Kept("beta", 11)));
  // "Must grow" still sees release 12, though the channel now shows 11.
  r = Release("beta", 12, 1);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("release 12 is not higher than release 12 of channel beta in " + Kept("beta", 12)), std::string::npos)
      << r.err;
  EXPECT_EQ(Files(Channel("beta")), Files(Kept("beta", 11)));
  EXPECT_EQ(Release("beta", 13, 1).status, 0);

  // Promoted: the same program and number for another channel gives the
  // same program, checksum and compressed copy (gzip -n: no name, no time).
  r = Release("quality", 13, 1);
  ASSERT_EQ(r.status, 0) << r.err;
  const auto beta = Files(Kept("beta", 13)), quality = Files(Kept("quality", 13));
  for (const char* name : {"tovakagent-updater.bin", "tovakagent-updater.bin.gz", "tovakagent-updater.bin.md5"}) {
    EXPECT_TRUE(beta.at(name) == quality.at(name)) << name;
  }
  EXPECT_NE(beta.at("tovakagent-updater.bin.release"), quality.at("tovakagent-updater.bin.release"));

  // A jump of more than 1000 only when asked for.
  EXPECT_EQ(Release("beta", 1014, 2).status, 1);
  r = Release("beta", 1014, 2, {"--allow-jump"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::set<std::string> numbers;
  for (const auto& e : fs::directory_iterator(out_ + "/releases/beta")) numbers.insert(e.path().filename().string());
  EXPECT_EQ(numbers, (std::set<std::string>{"11", "12", "13", "1014"}));
}

TEST_F(ReleaseDirectories, HelpGoesToStandardOutputAndBadUsageToStandardError) {
  ProcessResult help = Tool({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("usage: ", 0), 0u) << help.out;
  EXPECT_NE(help.out.find("--put-back NUMBER"), std::string::npos);
  EXPECT_EQ(help.err, "");
  ProcessResult bad = Tool({"--bogus"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err.rfind("release.sh: unknown option --bogus\nusage: ", 0), 0u) << bad.err;
}

}  // namespace
}  // namespace tovak::testing
