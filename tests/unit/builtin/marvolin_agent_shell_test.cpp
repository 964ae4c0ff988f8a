// The log forwarder's shell runner: the three outcomes, and the time limit
// that abandons a command without stopping it.
#include "builtin/marvolin_agent/shell.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace tovak::builtin::marvolin_agent {
namespace {

using namespace std::chrono_literals;

struct Case {
  const char* command;
  bool rvalue;
  std::string err;  // "" for none
  std::string out;
};

const Case kCases[] = {
    {"printf 'a\\nb'", true, "", "a\nb"},
    // Status 0 with something on stderr: a quiet failure, neither success nor error.
    {"printf out; printf warning >&2", false, "", ""},
    // A failing status hides what was written to stdout.
    {"echo partial; exit 1", false, "exit status 1", ""},
    {"echo partial; kill -TERM $$", false, "signal: terminated", ""},
    // Standard input is empty.
    {"wc -c", true, "", "0\n"},
};

void ExpectOutcome(const ShellResult& got, const Case& c) {
  EXPECT_EQ(got.rvalue, c.rvalue) << c.command;
  EXPECT_EQ(static_cast<bool>(got.err), !c.err.empty()) << c.command;
  EXPECT_EQ(got.err.text(), c.err) << c.command;
  EXPECT_EQ(got.stdout_text, c.out) << c.command;
}

TEST(ShellOutcomes, WithoutLimit) {
  for (const Case& c : kCases) ExpectOutcome(ExecuteShellCMD(c.command), c);
}

TEST(ShellOutcomes, WithinTheLimitTheResultPassesUnchanged) {
  for (const Case& c : kCases) ExpectOutcome(ExecuteShell(c.command, 1min), c);
}

bool AppearsWithinAMinute(const std::string& path) {
  for (int i = 0; i < 6000; ++i) {
    if (std::filesystem::exists(path)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(ShellTimeLimit, TimesOutAndLeavesTheCommandRunning) {
  testing::TempDir dir;
  // The command cannot end before the test lets it, so the limit always passes first.
  // It also gives up once the directory is gone, so a failed test leaves nothing looping.
  std::string command = "cd " + dir.path() + " && while [ -d " + dir.path() + " ] && [ ! -e go ]; do sleep 0.01; done; touch done";
  ShellResult got = ExecuteShell(command, 20ms);
  EXPECT_FALSE(got.rvalue);
  EXPECT_EQ(got.err.text(), "Shell command command '" + command + "' timed out");
  EXPECT_EQ(got.stdout_text, "");

  // Still running: it goes on once released, and its late result goes nowhere.
  EXPECT_FALSE(std::filesystem::exists(dir.Join("done")));
  testing::WriteAll(dir.Join("go"), "");
  EXPECT_TRUE(AppearsWithinAMinute(dir.Join("done")));
}

TEST(ShellTimeLimit, AbandonedCommandsDoNotHoldUpLaterOnes) {
  testing::TempDir dir;
  std::string blocked = "while [ -d " + dir.path() + " ] && [ ! -e " + dir.Join("go") + " ]; do sleep 0.01; done";
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(ExecuteShell(blocked, 1ms).err);
  ShellResult got = ExecuteShell("echo next", 1min);
  EXPECT_TRUE(got.rvalue);
  EXPECT_EQ(got.stdout_text, "next\n");
  testing::WriteAll(dir.Join("go"), "");
}

}  // namespace
}  // namespace tovak::builtin::marvolin_agent
