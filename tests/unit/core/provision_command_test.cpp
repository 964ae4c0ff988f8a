#include "core/provision_command.h"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <filesystem>

#include "support/fresh_root.h"
#include "support/temp_dir.h"

namespace tovak::core {
namespace {

using testing::FileMode;
using testing::ReadAll;

class ProvisionTest : public ::testing::Test {
 protected:
  ProvisionTest() { std::filesystem::create_directories(root_.Join("/opt/tovakagent/etc")); }
  std::string StatePath() const { return root_.Join("/opt/tovakagent/etc/.machine_state"); }
  testing::FreshRoot root_;
};

TEST_F(ProvisionTest, WritesANewMachineWithMode0600) {
  mode_t old = ::umask(0);
  ProvisionOutcome got = Provision({"m-42", "web01", "production", false});
  ::umask(old);
  EXPECT_EQ(got.exit_status, 0) << got.message;
  EXPECT_EQ(ReadAll(StatePath()), R"({"MachineID":"m-42","Enabled":false,"Name":"web01","UpdateChannel":"production"})");
  EXPECT_EQ(FileMode(StatePath()), 0600u);
}

TEST_F(ProvisionTest, RefusesAProvisionedMachineUnlessForced) {
  testing::WriteAll(StatePath(), R"({"MachineID":"m-1","Enabled":true,"Name":"","UpdateChannel":"beta"})");
  ProvisionOutcome refused = Provision({"m-2", "", "beta", false});
  EXPECT_EQ(refused.exit_status, 1);
  EXPECT_EQ(refused.message, "this machine is already provisioned as m-1; -force replaces it");
  EXPECT_NE(ReadAll(StatePath()).find("m-1"), std::string::npos);

  testing::WriteAll(StatePath(), "not json");
  EXPECT_EQ(Provision({"m-2", "", "beta", false}).exit_status, 1);
  EXPECT_EQ(ReadAll(StatePath()), "not json");

  EXPECT_EQ(Provision({"m-2", "", "beta", true}).exit_status, 0);
  EXPECT_EQ(ReadAll(StatePath()), R"({"MachineID":"m-2","Enabled":false,"Name":"","UpdateChannel":"beta"})");

  // A state without a machine id is not a provisioned machine.
  testing::WriteAll(StatePath(), R"({"Name":"x"})");
  EXPECT_EQ(Provision({"m-3", "", "beta", false}).exit_status, 0);
}

TEST_F(ProvisionTest, BadRequestsWriteNothing) {
  for (const ProvisionRequest& r : std::vector<ProvisionRequest>{
           {"", "", "beta", false},
           {"..", "", "beta", false},
           {"m\n1", "", "beta", false},
           {std::string(257, 'm'), "", "beta", false},
           {"m-1", "web\t01", "beta", false},
           {"m-1", "", "Beta", false},
           {"m-1", "", "staging", false},
       }) {
    ProvisionOutcome got = Provision(r);
    EXPECT_EQ(got.exit_status, 2) << r.machine_id << " " << r.channel;
    EXPECT_FALSE(got.message.empty());
  }
  EXPECT_FALSE(std::filesystem::exists(StatePath()));
}

TEST_F(ProvisionTest, AMissingDirectoryIsAFailure) {
  std::filesystem::remove_all(root_.Join("/opt/tovakagent"));
  ProvisionOutcome got = Provision({"m-1", "", "beta", false});
  EXPECT_EQ(got.exit_status, 1);
  EXPECT_TRUE(got.message.starts_with("the machine state was not written: ")) << got.message;
}

}  // namespace
}  // namespace tovak::core
