/*
 * Checks how the inventory learns the host's operating system, hardware model, boot time and
 * addresses, and how a failure in one fact ends the whole collection. The parsers are tested on
 * plain strings first. The InventoryTest cases then run the collectors against a fresh root with
 * its own os-release and a fake dmidecode, steered through SetToolVariable. The boot time is
 * compared with the real /proc/uptime, and the addresses with a second reading of the real host.
 */
#include "inventory/host_facts.h"

#include <chrono>
#include <ctime>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "environments.h"
#include "inventory/collect.h"
#include "inventory/local_addresses.h"
#include "inventory_test_support.h"
#include "support/time_zone.h"

namespace tovak::inventory {
namespace {

// Empty quotes count as a match, so the last case gives two empty values and no error, unlike a
// missing line. The fourth case also ends without a newline, which must not lose its VERSION_ID.
TEST(OsRelease, NameAndVersionFollowTheUnanchoredPatterns) {
  struct Case {
    const char* text;
    const char* name;
    const char* version;
  };
  const Case cases[] = {
      {"NAME=\"Ubuntu\"\nVERSION_ID=\"22.04\"\nPRETTY_NAME=\"Ubuntu 22.04.3 LTS\"\n", "Ubuntu", "22.04"},
      // PRETTY_NAME=" holds NAME=" too: the first match lies inside it.
      {kDebianOsRelease, "Debian GNU/Linux 12 (bookworm)", "12"},
      // The group runs to the last quote on the line.
      {"NAME=\"Foo\" Linux\" # x\nVERSION_ID=\"1\"\n", "Foo\" Linux", "1"},
      // An opening quote without a closing one on its line is no match.
      {"NAME=\"broken\nNAME=\"Real\"\nVERSION_ID=\"7\"", "Real", "7"},
      {"NAME=\"\"\nVERSION_ID=\"\"\n", "", ""},
  };
  for (const Case& c : cases) {
    auto [name, version, err] = ParseOsRelease(c.text);
    EXPECT_FALSE(err) << c.text << err.text();
    EXPECT_EQ(name, c.name) << c.text;
    EXPECT_EQ(version, c.version) << c.text;
  }
}

// The empty text lacks both values and is reported for VERSION_ID, so that one is looked at first.
// An unquoted value, as in the first case, counts as missing.
TEST(OsRelease, AMissingQuotedValueIsAnError) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"NAME=\"Arch Linux\"\nVERSION_ID=20240101\n", "error Linux OS discovery found no quoted VERSION_ID in os-release"},
      {"ID=alpine\nVERSION_ID=\"3.19\"\n", "error Linux OS discovery found no quoted NAME in os-release"},
      {"", "error Linux OS discovery found no quoted VERSION_ID in os-release"},
  };
  for (const Case& c : cases) {
    auto [name, version, err] = ParseOsRelease(c.text);
    EXPECT_EQ(err.text(), c.error) << c.text;
    // Nothing partial comes back: the first case has a good NAME, yet both values must be empty.
    EXPECT_EQ(name + version, "") << c.text;
  }
}

TEST(SystemInformation, ValuesAreTheRestOfTheirLines) {
  auto [manufacturer, product, version, err] = ParseSystemInformation(
      "System Information\n\tManufacturer: Dell Inc.\n\tProduct Name: PowerEdge R640 \n\tVersion: Not Specified\n");
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(manufacturer, "Dell Inc.");
  // The blank at the end of the line is part of the value; it is not trimmed.
  EXPECT_EQ(product, "PowerEdge R640 ");
  EXPECT_EQ(version, "Not Specified");

  // One missing line empties all three values, even though the manufacturer and the version could
  // be read.
  auto [m2, p2, v2, missing] = ParseSystemInformation("System Information\n\tManufacturer: Dell Inc.\n\tVersion: 1\n");
  EXPECT_EQ(missing.text(), "error Linux model discovery found no \"Product Name: \" line");
  EXPECT_EQ(m2 + p2 + v2, "");
}

TEST_F(InventoryTest, OsInfoReadsTheHostsOsRelease) {
  auto [name, version, err] = CollectOsInfo();
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(name, "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(version, "12");

  // With the file gone the command itself fails, so the error carries its exit status and not the
  // parser's complaint about a missing value.
  std::filesystem::remove(root_.Join("/etc/os-release"));
  auto [n2, v2, missing] = CollectOsInfo();
  // cat's complaint on standard error does not matter: the status decides first.
  EXPECT_EQ(missing.text(), "error execution linux OS discovery: exit status 1");
}

TEST_F(InventoryTest, ModelInfoComesFromDmidecodesSystemBlock) {
  struct Case {
    std::string output;  // "default": the fake's own table
    std::string warning, status;
    std::string manufacturer, product, version, error;
  };
  // The "default" cases have to stay ahead of the others. A tool variable keeps its value until
  // the test ends, so once FAKE_DMIDECODE_OUTPUT_FILE is set, a later "default" case would still
  // get the previous case's table.
  const Case cases[] = {
      {"default", "", "0", "QEMU", "Standard PC (i440FX + PIIX, 1996)", "pc-i440fx-8.0", ""},
      // The block was printed, but so was a warning.
      {"default", "# SMBIOS implementations newer than version 3.2.0 are not fully supported", "0", "", "", "",
       "error Linux OS discovery returned a not empty stdout"},
      // No system block: grep finds nothing and the pipeline ends with status 1.
      {"# No SMBIOS nor DMI entry point found, sorry.\n", "", "1", "", "", "",
       "error execution linux OS discovery: exit status 1"},
      {"System Information\n\tManufacturer: ACME\n\tProduct Name: Box\n\tSerial Number: 1\n", "", "0", "", "", "",
       "error Linux model discovery found no \"Version: \" line"},
  };
  for (const Case& c : cases) {
    // Status and warning are set in each round, also to "0" and "", so that nothing is carried
    // over from the case before.
    SetToolVariable("FAKE_DMIDECODE_STATUS", c.status);
    SetToolVariable("FAKE_DMIDECODE_STDERR", c.warning);
    if (c.output != "default") {
      std::string file = root_.Join("dmidecode.out");
      testing::WriteAll(file, c.output);
      SetToolVariable("FAKE_DMIDECODE_OUTPUT_FILE", file);
    }
    auto [manufacturer, product, version, err] = CollectModelInfo();
    EXPECT_EQ(err.text(), c.error) << c.output << c.warning;
    EXPECT_EQ(manufacturer, c.manufacturer);
    EXPECT_EQ(product, c.product);
    EXPECT_EQ(version, c.version);
  }
}

TEST(BootTime, IsNowMinusTheUptimeInLocalTime) {
  // Kolkata is at +05:30 all year, so the expected offset can stand in the pattern, and its half
  // hour would show an offset cut to whole hours.
  testing::ExpectInTimeZone("Asia/Kolkata", [] {
    auto [text, err] = GetLastRebootTimestamp();
    std::ifstream proc("/proc/uptime");
    double uptime = 0;
    proc >> uptime;
    auto expected_boot = std::chrono::system_clock::now() - std::chrono::duration<double>(uptime);

    ASSERT_FALSE(err) << err.text();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(text, m, std::regex(R"((\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)\+05:30)"))) << text;
    std::tm tm{};
    // std::tm counts years from 1900 and months from 0.
    tm.tm_year = std::stoi(m[1]) - 1900;
    tm.tm_mon = std::stoi(m[2]) - 1;
    tm.tm_mday = std::stoi(m[3]);
    tm.tm_hour = std::stoi(m[4]);
    tm.tm_min = std::stoi(m[5]);
    tm.tm_sec = std::stoi(m[6]);
    // timegm reads the fields as UTC, so the offset of 19800 seconds is taken off afterwards:
    // 05:30 local time becomes 00:00 UTC.
    auto boot = std::chrono::system_clock::from_time_t(::timegm(&tm) - (5 * 3600 + 30 * 60));
    // Whole seconds on both sides of the subtraction.
    EXPECT_LE(std::chrono::abs(boot - expected_boot), std::chrono::seconds(3)) << text;
  });
}

TEST_F(InventoryTest, PathExistsIsFalseForAnythingUnreadable) {
  testing::WriteAll(root_.Join("file"), "x");
  EXPECT_TRUE(PathExists(root_.Join("file")));
  EXPECT_TRUE(PathExists(root_.path()));
  EXPECT_FALSE(PathExists(root_.Join("missing")));
  // Here the parent is a regular file, so the lookup fails with "not a directory" instead of "no
  // such file"; both must read as absent.
  EXPECT_FALSE(PathExists(root_.Join("file/below-a-file")));
  EXPECT_FALSE(PathExists(""));
}

TEST_F(InventoryTest, StartupInfoHoldsEveryFact) {
  auto [info, err] = CollectStartupInfo();
  ASSERT_FALSE(err) << err.text();
  const MachineInfo& m = info.MachineInfo;
  std::regex rfc3339(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))");
  EXPECT_TRUE(std::regex_match(m.Uptime, rfc3339)) << m.Uptime;
  EXPECT_TRUE(std::regex_match(m.LastSeen, rfc3339)) << m.LastSeen;
  // A comparison of text, which follows the order in time as long as both stamps carry the same
  // offset.
  EXPECT_LE(m.Uptime, m.LastSeen);
  EXPECT_EQ(m.Serial, "");
  EXPECT_EQ(m.Domain, "");
  EXPECT_EQ(m.Manufacturer, "QEMU");
  EXPECT_EQ(m.Model, "Standard PC (i440FX + PIIX, 1996)");
  EXPECT_EQ(m.OS, "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(m.OSVersion, "12");
  EXPECT_TRUE(m.InstalledSoftware.empty());
  EXPECT_EQ(m.AgentVersion, AGENT_SHORT_SHA);
  auto [ips, ips_err] = GetLocalAddresses();
  // Compared with a second reading of the host, so the addresses must not change between the two
  // calls.
  EXPECT_EQ(m.IPS, ips);
}

TEST_F(InventoryTest, StartupInfoStopsAtTheFirstMissingFact) {
  // The warning makes the model lookup fail. The operating system has been read by then, yet the
  // result must not hold it.
  SetToolVariable("FAKE_DMIDECODE_STDERR", "warning");
  auto [info, err] = CollectStartupInfo();
  EXPECT_EQ(err.text(), "error Linux OS discovery returned a not empty stdout");
  EXPECT_EQ(info.MachineInfo.OS, "");

  // Now both lookups would fail, as the warning is still set. The os-release error is the one
  // returned, which shows that this fact is collected first.
  std::filesystem::remove(root_.Join("/etc/os-release"));
  auto [info2, os_err] = CollectStartupInfo();
  EXPECT_EQ(os_err.text(), "error execution linux OS discovery: exit status 1");
}

}  // namespace
}  // namespace tovak::inventory
