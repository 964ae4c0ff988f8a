#include "machine/machine_state.h"

#include <sys/stat.h>
#include <filesystem>

#include <gtest/gtest.h>

#include "support/fresh_root.h"
#include "support/temp_dir.h"

namespace tovak::machine {
namespace {

using records::AgentState;

using testing::FileMode;
using testing::ReadAll;
using testing::WriteAll;

// Each test gets its own root holding /opt/tovakagent/etc/.
class MachineStateTest : public ::testing::Test {
 protected:
  // A commit does not create this directory: without it FixState reports an error, as a test below
  // relies on.
  void SetUp() override { std::filesystem::create_directories(root_.Join("/opt/tovakagent/etc")); }

  std::string StatePath() const { return root_.Join("/opt/tovakagent/etc/.machine_state"); }

  testing::FreshRoot root_;
};

TEST_F(MachineStateTest, FixStateRewritesAPartialFileWithAllKeys) {
  WriteAll(StatePath(), R"({"MachineID":"m-1"})");
  auto [loaded, load_err] = LoadState();
  ASSERT_FALSE(load_err);
  // Keys absent from the file come back as false or an empty string, without an error.
  EXPECT_EQ(loaded, (AgentState{"m-1", false, "", ""}));
  auto [fixed, fix_err] = FixState(loaded);
  EXPECT_FALSE(fix_err);
  EXPECT_EQ(fixed.UpdateChannel, "beta");
  // The empty channel is replaced by beta, and that change causes the rewrite. All four keys are
  // written in fixed order, without spaces.
  EXPECT_EQ(ReadAll(StatePath()), R"({"MachineID":"m-1","Enabled":false,"Name":"","UpdateChannel":"beta"})");
}

TEST_F(MachineStateTest, FixStateKeepsKnownChannelsOnly) {
  struct Case {
    const char* stored;
    const char* want;
    bool rewritten;
  };
  for (const Case& c : {Case{"quality", "quality", false}, Case{"production", "production", false},
                        Case{"beta", "beta", false}, Case{"Beta", "beta", true}, Case{"staging", "beta", true},
                        Case{"", "beta", true}}) {
    // With the file gone before the call, its existence afterwards shows whether FixState wrote
    // anything. A known channel must cause no write. The comparison is case-sensitive, so "Beta"
    // counts as unknown.
    std::filesystem::remove(StatePath());
    auto [fixed, err] = FixState(AgentState{"m", true, "n", c.stored});
    EXPECT_FALSE(err);
    EXPECT_EQ(fixed.UpdateChannel, c.want) << c.stored;
    EXPECT_EQ(std::filesystem::exists(StatePath()), c.rewritten) << c.stored;
  }
}

TEST_F(MachineStateTest, FixStateReturnsBetaEvenWhenTheCommitFails) {
  // Removing the directory makes the write fail. The caller still gets a state with a usable
  // channel beside the error.
  std::filesystem::remove_all(root_.Join("/opt/tovakagent/etc"));
  auto [fixed, err] = FixState(AgentState{"m-1", false, "", "staging"});
  EXPECT_TRUE(err);
  EXPECT_EQ(fixed.UpdateChannel, "beta");
}

TEST_F(MachineStateTest, LoadMatchesKeysIgnoringCase) {
  // The unknown key is skipped even though it holds an array, and the absent Name stays empty.
  WriteAll(StatePath(), R"({"machineid":"m-2","ENABLED":true,"other":[1],"UpdateChannel":"quality"})");
  auto [state, err] = LoadState();
  ASSERT_FALSE(err);
  EXPECT_EQ(state, (AgentState{"m-2", true, "", "quality"}));
}

TEST_F(MachineStateTest, LoadFailuresGiveAnEmptyState) {
  // In order: an empty file, a number where a string belongs, a string where a bool belongs, and
  // an object that is never closed. None may leave a half-filled state behind.
  for (const char* content : {"", R"({"MachineID":42})", R"({"Enabled":"yes"})", "{\"MachineID\":\"m\""}) {
    WriteAll(StatePath(), content);
    auto [state, err] = LoadState();
    EXPECT_TRUE(err) << content;
    EXPECT_EQ(state, AgentState{}) << content;
  }
  WriteAll(StatePath(), "{}");
  EXPECT_FALSE(LoadState().error) << "an empty object is an empty state, not a failure";

  std::filesystem::remove(StatePath());
  // The message names the path under the test's root, not the bare path.
  EXPECT_EQ(LoadState().error.text(), "open " + StatePath() + ": no such file or directory");
}

TEST_F(MachineStateTest, CommitWritesExactBytesAndRoundTrips) {
  AgentState state{"m<&>", true, "web \"01\"", "production"};
  ASSERT_FALSE(CommitState(state));
  EXPECT_EQ(ReadAll(StatePath()),
            R"({"MachineID":"m\u003c\u0026\u003e","Enabled":true,"Name":"web \"01\"","UpdateChannel":"production"})");
  EXPECT_EQ(LoadState().value, state);
}

TEST_F(MachineStateTest, CommitKeepsAnExistingFilesMode) {
  WriteAll(StatePath(), "{}");
  // Set to a mode other than WriteAll's content would suggest, so that a commit which replaced the
  // file with a default mode would show.
  ASSERT_EQ(::chmod(StatePath().c_str(), 0640), 0);
  ASSERT_FALSE(CommitState(AgentState{"m", false, "", "beta"}));
  EXPECT_EQ(FileMode(StatePath()), 0640u);
}

}  // namespace
}  // namespace tovak::machine
