// The information modes and the command-line syntax, through the real program.
#include <gtest/gtest.h>

#include <filesystem>

#include "e2e/agent_sandbox.h"
#include "support/fake_backend.h"

namespace tovak::testing {
namespace {

// The exact text the program prints, version number included, so it has to change together with
// the program's version.
constexpr char kVersionLine[] = "Current TovakAgent Updater Version: 1.15.5-beta.1";

// The last two argument lists show that -version wins over -show-info in either order.
TEST(CommandLine, VersionPrintsOneLineWithoutLineEnd) {
  AgentSandbox box;
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"-version"}, {"--version"}, {"-version=true"}, {"-version", "-show-info"}, {"-show-info", "-version=T"}}) {
    ProcessResult r = box.Run(args);
    EXPECT_EQ(r.status, 0) << args[0];
    // Compares everything from "Current" to the end of the output, so a trailing line end would
    // fail; text before it is tolerated.
    EXPECT_EQ(r.out.substr(r.out.find("Current")), kVersionLine) << args[0];
  }
}

TEST(CommandLine, ShowInfoPrintsVersionAndState) {
  AgentSandbox box;
  box.WriteState(R"({"MachineID":"m-42","Enabled":true,"Name":"web01","UpdateChannel":"beta"})");
  ProcessResult r = box.Run({"-show-info"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find(std::string(kVersionLine) + "\n{m-42 true web01 beta}\n"), std::string::npos) << r.out;
}

TEST(CommandLine, ShowInfoWithoutUsableStateExitsOne) {
  AgentSandbox box;
  ProcessResult missing = box.Run({"-show-info"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_TRUE(missing.out.ends_with(std::string(kVersionLine) + "\n")) << missing.out;

  // Without a MachineID the state is still printed, but the exit code is 1. The id and the channel
  // are empty, which leaves "{ false web01 }" with a space at either end.
  box.WriteState(R"({"Name":"web01"})");
  ProcessResult empty_id = box.Run({"--show-info=1"});
  EXPECT_EQ(empty_id.status, 1);
  EXPECT_TRUE(empty_id.out.ends_with("{ false web01 }\n")) << empty_id.out;
}

TEST(CommandLine, HelpAndBadOptions) {
  AgentSandbox box;
  struct Case {
    std::vector<std::string> args;
    int status;
    // Empty for the help cases: find("") matches at position 0, so that check passes for them.
    std::string complaint;
  };
  for (const Case& c : std::vector<Case>{
           {{"-h"}, 0, ""},
           {{"--help"}, 0, ""},
           {{"-verbose"}, 2, "flag provided but not defined: -verbose"},
           {{"-version=maybe"}, 2, "invalid boolean value \"maybe\" for -version"},
           {{"-ver"}, 2, "flag provided but not defined: -ver"},
       }) {
    ProcessResult r = box.Run(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0];
    // The option help goes to stderr both when asked for and after a bad option.
    EXPECT_NE(r.err.find("Show current version and exit"), std::string::npos) << c.args[0];
    EXPECT_NE(r.err.find("Require interaction during execution"), std::string::npos);
    EXPECT_NE(r.err.find(c.complaint), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("Current TovakAgent"), std::string::npos);
  }
}

TEST(CommandLine, StrayWordsAreRefusedBeforeAnything) {
  AgentSandbox box;
  box.WriteState(R"({"MachineID":"m-1","Enabled":false,"Name":"","UpdateChannel":"beta"})");
  FakeBackend backend;
  box.env["TOVAK_TEST_BACKEND_URL"] = backend.url();
  box.env["TOVAK_TEST_UPDATE_URL"] = backend.url();
  box.env["SSL_CERT_FILE"] = backend.ca_file();
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"status"}, {"help"}, {"-version", "extra"}, {"--", "-version"}, {"-interactive", "-"}}) {
    ProcessResult r = box.Run(args);
    EXPECT_EQ(r.status, 2) << args[0];
    EXPECT_NE(r.err.find("unexpected argument: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Usage of "), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "") << args[0];
  }
  EXPECT_TRUE(backend.Requests().empty());
  // Not even the agent log was opened.
  EXPECT_FALSE(std::filesystem::exists(box.LogPath()));
}

TEST(CommandLine, ProvisionWritesTheStateAndRefusesToReplaceIt) {
  AgentSandbox box;
  std::filesystem::create_directories(box.Host("/opt/tovakagent/etc"));
  ProcessResult r = box.Run({"-provision", "m-9", "-name", "web 09", "-channel", "quality"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(box.ReadState(), R"({"MachineID":"m-9","Enabled":false,"Name":"web 09","UpdateChannel":"quality"})");
  EXPECT_EQ(FileMode(box.Host("/opt/tovakagent/etc/.machine_state")), 0600u);
  ProcessResult again = box.Run({"-provision=m-10"});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("already provisioned as m-9; -force replaces it"), std::string::npos) << again.err;
  EXPECT_EQ(box.Run({"-provision", "m-10", "--force"}).status, 0);
  EXPECT_NE(box.ReadState().find("\"m-10\""), std::string::npos);
  EXPECT_EQ(box.Run({"-provision", "m-11", "-channel", "staging"}).status, 2);
  EXPECT_FALSE(std::filesystem::exists(box.LogPath()));
}

}  // namespace
}  // namespace tovak::testing
