// A release key rotated and then revoked on a running machine, with no
// package upgrade: the operator's steps with the release tool, the fake
// update endpoint, real passes and the real installer.
#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "base/md5.h"
#include "e2e/agent_sandbox.h"
#include "installer_fixture.h"
#include "support/fake_backend.h"
#include "support/key_sets.h"
#include "update/key_set.h"

namespace tovak::testing {
namespace {

namespace fs = std::filesystem;

TEST_F(InstallerFixture, AReleaseKeyIsRotatedAndRevokedWithoutTouchingTheMachine) {
  FakeBackend backend;
  InstallTheAgentAgainst(backend);
  ServePublishedReleases(backend);
  const std::string agent = ReadAll(TOVAK_AGENT_BINARY);
  auto release = [&](int n) { return agent + "\nrelease " + std::to_string(n) + "\n"; };
  auto name = [](const SigningKey& k) { return update::KeyName(k.public_pem()); };

  // The package as built: the root's public half and key set 1, trusting key 1.
  SigningKey root, key1, key2;
  KeySetPublisher fleet(backend.dir() + "/updates");
  WriteAll(box_.Host("/opt/tovakagent/etc/update-root.pem"), root.public_pem());
  const std::string package_key_set = fleet.Publish(root, {&key1});
  WriteAll(box_.Host("/opt/tovakagent/etc/update-keyset.package"), package_key_set);

  auto publish = [&](int n, const SigningKey& signer, const std::string& dir) {
    WriteAll(backend.dir() + "/build.bin", release(n));
    fs::permissions(backend.dir() + "/build.bin", static_cast<fs::perms>(0755));
    return RunProcess({"/bin/sh", TOVAK_SOURCE_DIR "/scripts/release.sh", "--test-build", "--key", signer.private_key_path(), "--channel",
                       "beta", "--release", std::to_string(n), backend.dir() + "/build.bin", dir},
                      {{"PATH", "/usr/bin:/bin"}});
  };
  size_t logged = 0;
  auto pass = [&] {
    EXPECT_EQ(box_.Run({}).status, 0);
    auto all = Messages(box_.LogLines());
    std::vector<std::string> fresh(all.begin() + static_cast<std::ptrdiff_t>(logged), all.end());
    logged = all.size();
    return fresh;
  };
  auto has = [](const std::vector<std::string>& lines, const std::string& text) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
  };
  auto installed = [&](int n, const SigningKey& signer) {
    ProcessResult r = RunInstaller();
    EXPECT_NE(r.out.find("(release " + std::to_string(n) + ", signature verified"), std::string::npos) << r.out;
    EXPECT_TRUE(ReadAll(box_.ProgramPath()) == release(n));
    auto kept = nlohmann::json::parse(ReadAll(box_.Host("/opt/tovakagent/etc/.installed_release")));
    EXPECT_EQ(kept["SignedBy"], name(signer));
  };

  ASSERT_EQ(publish(2, key1, fleet.dir()).status, 0);
  pass();
  installed(2, key1);

  // Key 2 joins: key set 2 trusts both, and the next release is signed by key 2.
  fleet.Publish(root, {&key1, &key2});
  ASSERT_EQ(publish(3, key2, fleet.dir()).status, 0);
  std::vector<std::string> lines = pass();
  EXPECT_TRUE(has(lines, "Key set 2 accepted (release keys " + name(key1) + ", " + name(key2) + "; root key " + name(root) + ")"));
  installed(3, key2);

  // Key 1 retired: the tool no longer signs with it, and what it signed
  // anyway (it leaked) is refused by the machine.
  fleet.Publish(root, {&key2});
  ProcessResult refused = publish(4, key1, fleet.dir());
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("release key " + name(key1) + " is revoked by key set 3"), std::string::npos) << refused.err;
  TempDir leak;
  ASSERT_EQ(publish(4, key1, leak.path()).status, 0);
  for (const char* file : {"tovakagent-updater.bin", "tovakagent-updater.bin.gz", "tovakagent-updater.bin.release",
                           "tovakagent-updater.bin.sig", "tovakagent-updater.bin.md5"}) {
    fs::copy_file(leak.path() + "/linux/tovakagent/beta/" + file, fleet.dir() + "/linux/tovakagent/beta/" + file,
                  fs::copy_options::overwrite_existing);
  }
  lines = pass();
  EXPECT_TRUE(has(lines, "Key set 3 accepted"));
  ProcessResult r = RunInstaller();
  lines.push_back(r.out);
  EXPECT_TRUE(has(lines, "signed by release key " + name(key1) + ", which key set 3 revoked")) << r.out;
  EXPECT_TRUE(ReadAll(box_.ProgramPath()) == release(3));

  ASSERT_EQ(publish(5, key2, fleet.dir()).status, 0);
  pass();
  installed(5, key2);
  // A key set from anyone but the root, however high its version, changes nothing.
  ASSERT_EQ(publish(6, key2, fleet.dir()).status, 0);
  SigningKey stranger;
  KeySetPublisher forger;
  for (int v = 0; v < 5; v++) forger.Publish(stranger, {&stranger});
  fs::copy_file(forger.dir() + "/linux/tovakagent/beta/tovakagent-updater.bin.keys",
                fleet.dir() + "/linux/tovakagent/beta/tovakagent-updater.bin.keys", fs::copy_options::overwrite_existing);
  lines = pass();
  EXPECT_TRUE(has(lines, "Key set refused: key set 5 is not signed by the root key " + name(root))) << lines.size();
  installed(6, key2);
  // What the fleet shows of it.
  pass();
  EXPECT_EQ(nlohmann::json::parse(ReadAll(box_.Host("/opt/tovakagent/etc/last_pass.json")))["release"],
            nlohmann::json({{"signed", true}, {"installed", 6}, {"signed_by", name(key2)}, {"key_set", 3},
                            {"waiting", false}, {"channel_release", 0}}));
  EXPECT_NE(box_.Run({"-show-config"}).out.find("\nrelease keys: key set 3 (" + name(key2) + "), root key " + name(root) + "\n"),
            std::string::npos);
  // Nothing on the machine was touched by hand: the package's key set is still 1.
  EXPECT_EQ(ReadAll(box_.Host("/opt/tovakagent/etc/update-keyset.package")), package_key_set);
}

TEST_F(InstallerFixture, AMachineThatMissedARootRotationWalksTheKeySetsItMissed) {
  FakeBackend backend;
  InstallTheAgentAgainst(backend);
  ServePublishedReleases(backend);
  SigningKey root1, root2, key1, key2;
  KeySetPublisher fleet(backend.dir() + "/updates");
  WriteAll(box_.Host("/opt/tovakagent/etc/update-root.pem"), root1.public_pem());
  WriteAll(box_.Host("/opt/tovakagent/etc/update-keyset.package"), fleet.Publish(root1, {&key1}));
  // While the machine was off: the root rotated, then the release key.
  fleet.Publish(root1, {&key1}, {"--new-root-key", root2.private_key_path()});
  fleet.Publish(root2, {&key2});
  const std::string program = ReadAll(TOVAK_AGENT_BINARY) + "\nrelease 2\n";
  WriteAll(backend.dir() + "/build.bin", program);
  fs::permissions(backend.dir() + "/build.bin", static_cast<fs::perms>(0755));
  ProcessResult r = RunProcess({"/bin/sh", TOVAK_SOURCE_DIR "/scripts/release.sh", "--test-build", "--key", key2.private_key_path(),
                                "--channel", "beta", "--release", "2", backend.dir() + "/build.bin", fleet.dir()},
                               {{"PATH", "/usr/bin:/bin"}});
  ASSERT_EQ(r.status, 0) << r.err;

  EXPECT_EQ(box_.Run({}).status, 0);
  std::vector<std::string> lines = Messages(box_.LogLines());
  auto accepted = [&](int v) {
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.rfind("Key set " + std::to_string(v) + " accepted", 0) == 0;
    });
  };
  EXPECT_EQ(accepted(2), 1);
  EXPECT_EQ(accepted(3), 1);
  r = RunInstaller();
  EXPECT_NE(r.out.find("(release 2, signature verified"), std::string::npos) << r.out;
  EXPECT_TRUE(ReadAll(box_.ProgramPath()) == program);
}

// The release tool refuses what no machine would take, and writes nothing then.
TEST(KeySetTool, RefusesToSignWithAKeyTheKeySetDoesNotTrustAndKeySetsTheFleetsRootDidNotSign) {
  SigningKey root, key1, key2;
  KeySetPublisher fleet;
  auto name = [](const SigningKey& k) { return update::KeyName(k.public_pem()); };
  fleet.Publish(root, {&key1, &key2});
  fleet.Publish(root, {&key2});
  SigningKey stranger;
  auto release = [&](const SigningKey& key, int n) {
    return RunProcess({"/bin/sh", TOVAK_SOURCE_DIR "/scripts/release.sh", "--test-build", "--key", key.private_key_path(),
                       "--channel", "beta", "--release", std::to_string(n), TOVAK_AGENT_BINARY, fleet.dir()},
                      {{"PATH", "/usr/bin:/bin"}});
  };
  ProcessResult revoked = release(key1, 1);
  EXPECT_EQ(revoked.status, 1);
  EXPECT_EQ(revoked.err, "release.sh: release key " + name(key1) + " is revoked by key set 2: machines would refuse what it signs\n");
  EXPECT_EQ(release(stranger, 1).err,
            "release.sh: release key " + name(stranger) + " is not trusted by key set 2: machines would refuse what it signs\n");
  EXPECT_FALSE(fs::exists(fleet.dir() + "/linux/tovakagent/beta/tovakagent-updater.bin.release"));
  EXPECT_EQ(release(key2, 1).status, 0);

  // The tool makes no key set the fleet's root did not sign.
  ProcessResult wrong_root = fleet.Run({"--root-key", key2.private_key_path(), "--release-key", key2.public_key_path()});
  EXPECT_EQ(wrong_root.status, 1);
  EXPECT_EQ(wrong_root.err, "release.sh --keyset: --root-key is not the fleet's root key " + name(root) + " (key set 2)\n");
  ProcessResult private_half = fleet.Run({"--root-key", root.private_key_path(), "--release-key", key2.private_key_path()});
  EXPECT_NE(private_half.err.find("is a private key: give the release key's public half"), std::string::npos);
  EXPECT_EQ(fleet.Run({"--show"}).out.substr(0, 11), "Key set 2: ");

  // What is published must be one chain: a current file replaced by another
  // stops the tool before it signs anything.
  const std::string beta = fleet.dir() + "/linux/tovakagent/beta/tovakagent-updater.bin.keys";
  fs::copy_file(beta + ".1", beta, fs::copy_options::overwrite_existing);
  ProcessResult broken = release(key2, 2);
  EXPECT_EQ(broken.status, 1);
  EXPECT_EQ(broken.err, "release.sh: " + beta + " is not key set 2, the last of the published chain\n");
}

}  // namespace
}  // namespace tovak::testing
