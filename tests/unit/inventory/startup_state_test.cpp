/*
 * Covers the pieces that decide whether a startup inventory is due, without any network:
 * fingerprints built from addresses and software, their comparison with stored ones, the expiry of
 * the interval, and the state file that holds them between runs. Fingerprints are hashes of
 * strings made by sorting and joining chosen fields. Stored values must therefore stay
 * reproducible, and several tests fix exact strings or hashes.
 */
#include "inventory/startup_state.h"

#include <cstdint>
#include <filesystem>

#include <gtest/gtest.h>

#include "inventory_test_support.h"

namespace tovak::inventory {
namespace {

TEST(StartupFingerprint, FramesTheTextWithTheBuildsFixedConstants) {
  // Fixed values: a changed frame would make every stored fingerprint differ once.
  EXPECT_EQ(GetMD5Hash(""), "35ec3b18730712bf7a387108c4d3a6f0");
  std::vector<IP> ips{{"10.0.0.2", "255.255.255.0", "eth0", 1500, "bb", {"up"}},
                      {"::1", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "lo", 65536, "", {"up"}},
                      {"10.0.0.10", "255.255.255.0", "eth1", 9000, "aa", {"0"}}};
  std::string unique = CalcIpsUniqueString(ips);
  EXPECT_EQ(unique, "10.0.0.10255.255.255.0aa10.0.0.2255.255.255.0bb::1ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff");
  EXPECT_EQ(GetMD5Hash(unique), "10a41ae69f5f63f0468e896df9f43d15");
  // Sorted in place by Ip, in byte order.
  EXPECT_EQ(ips[0].InterfaceName, "eth1");
  EXPECT_EQ(ips[2].InterfaceName, "lo");
}

TEST(StartupFingerprint, SoftwareCountsNameAndVersionOnly) {
  EXPECT_EQ(CalcSoftwareUniqueString({}), "");
  // The order given does not matter, and neither do architecture, vendor or size: zsh and bash
  // come out sorted as "bash5.2" and "zsh5.9".
  EXPECT_EQ(CalcSoftwareUniqueString({{"zsh", "amd64", "5.9", "x", std::nullopt, 1}, {"bash", "i386", "5.2", std::nullopt, std::nullopt, 2}}),
            "bash5.2zsh5.9");
}

TEST(StartupFingerprint, CalcStartupHashSortsTheInventorysAddresses) {
  StartupInfo info;
  info.MachineInfo.IPS = {{"b", "m", "n", 1, "x", {"0"}}, {"a", "m", "n", 1, "y", {"0"}}};
  StartupInfoState state = CalcStartupHash(info);
  EXPECT_EQ(info.MachineInfo.IPS[0].Ip, "a");
  // "amy" is the address a with mask m and MAC y, followed by "bmx" for b.
  EXPECT_EQ(state.IP, GetMD5Hash("amybmx"));
  EXPECT_EQ(state.Software, GetMD5Hash(""));
  EXPECT_EQ(state.KB + state.Roles, "");
}

TEST(StartupSchedule, OnlyAStoredFingerprintCanDiffer) {
  struct Case {
    StartupInfoState stored, fresh;
    bool different;
  };
  // An empty stored field means nothing was recorded and never counts as a change, as the first
  // row shows. A stored value that is now empty does count.
  const Case cases[] = {
      {{0, "", "", "", ""}, {5, "s", "i", "k", "r"}, false},
      {{0, "s", "i", "", ""}, {5, "s", "i", "", ""}, false},
      {{0, "s", "i", "", ""}, {5, "s", "j", "", ""}, true},
      {{0, "s", "i", "", ""}, {5, "t", "i", "", ""}, true},
      {{0, "s", "i", "", ""}, {5, "s", "", "", ""}, true},
      {{0, "", "", "k", ""}, {5, "", "", "", ""}, true},
      {{0, "", "", "", "r"}, {5, "", "", "", "q"}, true},
      // The time takes no part.
      {{0, "s", "i", "k", "r"}, {9, "s", "i", "k", "r"}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AreStateDifferent(c.stored, c.fresh), c.different) << c.stored.Software << c.stored.IP << c.fresh.IP;
  }
}

TEST(StartupSchedule, ExpiresStrictlyAfterTheInterval) {
  const int64_t now = 1'700'000'000;
  struct Case {
    int64_t last, minutes;
    bool expired;
  };
  // A day is 86400 seconds: an age of exactly that is not expired, one second more is. INT64_MAX /
  // 60 + 1 is the smallest number of minutes whose seconds overflow; a wrapped product would be
  // negative and look expired at once. Huge intervals must therefore act as never reached and
  // hugely negative ones as already passed.
  const Case cases[] = {
      {now - 1440 * 60, 1440, false}, {now - 1440 * 60 - 1, 1440, true}, {now, 0, false},
      {now - 1, 0, true},             {now + 3600, 0, false},            {now - 61, 1, true},
      // Intervals whose seconds do not fit in 64 bits.
      {now, INT64_MAX, false},        {INT64_MIN, INT64_MAX, false},     {now - 1, INT64_MAX / 60 + 1, false},
      {now, INT64_MIN, true},         {INT64_MAX, INT64_MIN, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AreSubmitStartupInfoExpired(StartupInfoState{c.last}, c.minutes, now), c.expired) << c.last << " " << c.minutes;
  }
}

TEST_F(InventoryTest, StateFileIsCompactJSONAndReadsBack) {
  std::filesystem::create_directories(StartupStateDir());
  StartupInfoState state{1715000000, "s<&>", "i", "", ""};
  ASSERT_FALSE(CommitStartupState(state));
  EXPECT_EQ(StartupStatePath(), root_.Join("/opt/tovakagent/etc/startup/.startup_state"));
  // The markup characters are escaped in the file, and the comparison after loading shows that
  // they are decoded again.
  EXPECT_EQ(testing::ReadAll(StartupStatePath()),
            R"({"LastStartupSubmit":1715000000,"Software":"s\u003c\u0026\u003e","IP":"i","KB":"","Roles":""})");
  auto [loaded, err] = LoadStartupState();
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(loaded, state);
}

TEST_F(InventoryTest, UnreadableStateFailsWithAnEmptyRecord) {
  std::filesystem::create_directories(StartupStateDir());
  // Covers an empty file, a time of the wrong type and text after the object. The last two hold a
  // valid IP, which must not survive into the returned record.
  for (const char* content : {"", "{\"LastStartupSubmit\":\"yesterday\",\"IP\":\"i\"}", "{\"IP\":\"i\"} x"}) {
    testing::WriteAll(StartupStatePath(), content);
    auto [loaded, err] = LoadStartupState();
    EXPECT_TRUE(err) << content;
    EXPECT_EQ(loaded, StartupInfoState{}) << content;
  }
  std::filesystem::remove(StartupStatePath());
  auto [missing, err] = LoadStartupState();
  EXPECT_EQ(err.text(), "open " + StartupStatePath() + ": no such file or directory");
}

}  // namespace
}  // namespace tovak::inventory
