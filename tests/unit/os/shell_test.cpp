#include "os/shell.h"

#include <fcntl.h>
#include <unistd.h>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tovak::os {
namespace {

TEST(Shell, ReportsHowTheShellEnded) {
  struct Case {
    std::string command;
    int exit_status;
    int signal;
    std::string out, err, failure;
  };
  const Case cases[] = {
      {"printf out; printf err >&2", 0, 0, "out", "err", ""},
      {"echo partial; exit 3", 3, 0, "partial\n", "", "exit status 3"},
      {"kill -KILL $$", -1, SIGKILL, "", "", "signal: killed"},
      {"kill -TERM $$", -1, SIGTERM, "", "", "signal: terminated"},
      // Standard input is empty: a reader sees its end at once.
      {"cat; wc -c", 0, 0, "0\n", "", ""},
      // One argument to -c: the shell parses quotes and pipes itself.
      {"echo 'a  b' | tr a-z A-Z", 0, 0, "A  B\n", "", ""},
  };
  for (const Case& c : cases) {
    ShellOutcome run = RunBashCommand(c.command);
    EXPECT_TRUE(run.started) << c.command;
    EXPECT_FALSE(run.error) << c.command << ": " << run.error.text();
    EXPECT_EQ(run.exit_status, c.exit_status) << c.command;
    EXPECT_EQ(run.signal, c.signal) << c.command;
    EXPECT_EQ(run.out, c.out) << c.command;
    EXPECT_EQ(run.err, c.err) << c.command;
    EXPECT_EQ(run.Failure().text(), c.failure) << c.command;
    EXPECT_EQ(static_cast<bool>(run.Failure()), !c.failure.empty()) << c.command;
  }
}

TEST(Shell, CheckedRunHasThreeOutcomes) {
  struct Case {
    std::string command;
    bool success;
    std::string error, output;
  };
  const Case cases[] = {
      {"echo hi", true, "", "hi\n"},
      // Status 0 with a warning: unsuccessful, yet no error.
      {"echo hi; echo warning >&2", false, "", ""},
      {"echo hi; exit 1", false, "exit status 1", ""},
      {"echo hi; echo warning >&2; exit 2", false, "exit status 2", ""},
  };
  for (const Case& c : cases) {
    CheckedShellRun run = RunBashChecked(c.command);
    EXPECT_EQ(run.success, c.success) << c.command;
    EXPECT_EQ(run.error.text(), c.error) << c.command;
    EXPECT_EQ(static_cast<bool>(run.error), !c.error.empty()) << c.command;
    EXPECT_EQ(run.output, c.output) << c.command;
  }
}

TEST(Shell, LargeOutputsOnBothStreamsDoNotBlock) {
  // Two megabytes on standard error before anything on standard output: far
  // beyond a pipe's buffer, so both must be read while the shell runs.
  ShellOutcome run = RunBashCommand("head -c 2000000 /dev/zero | tr '\\0' e >&2; head -c 3000000 /dev/zero | tr '\\0' o");
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.err, std::string(2000000, 'e'));
  EXPECT_EQ(run.out, std::string(3000000, 'o'));
}

TEST(Shell, OnlyTheStandardDescriptorsReachTheShell) {
  int leaked = ::fcntl(::open("/dev/null", O_RDONLY), F_DUPFD, 57);  // no close-on-exec flag
  ASSERT_EQ(leaked, 57);
  ShellOutcome run = RunBashCommand("ls /proc/$$/fd");
  ::close(leaked);
  EXPECT_TRUE(run.out.starts_with("0\n1\n2\n")) << run.out;
  EXPECT_EQ(run.out.find("57"), std::string::npos) << run.out;
}

TEST(Shell, PipelinesSeeDefaultSignalsWhateverTheCallerIgnores) {
  // With SIGPIPE ignored the writer of a closed pipe would complain on standard error.
  auto previous = ::signal(SIGPIPE, SIG_IGN);
  ShellOutcome run = RunBashCommand("yes | head -n 1");
  ::signal(SIGPIPE, previous);
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.out, "y\n");
  EXPECT_EQ(run.err, "");
}

TEST(Shell, ReturnsWhenTheShellEndsEvenIfABackgroundChildHoldsTheOutput) {
  // The background child keeps the pipes open and writes after the shell has ended.
  ShellOutcome run = RunBashCommand("(sleep 1; echo late) & echo done");
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.out, "done\n");
}

TEST(Shell, ConcurrentRunsKeepTheirOwnOutputs) {
  constexpr int kRuns = 8;
  std::vector<ShellOutcome> outcomes(kRuns);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRuns; ++i) {
    threads.emplace_back([i, &outcomes] {
      outcomes[static_cast<size_t>(i)] = RunBashCommand("for n in 1 2 3; do echo " + std::to_string(i) + "; done; echo e" +
                                                        std::to_string(i) + " >&2; exit " + std::to_string(i));
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kRuns; ++i) {
    std::string n = std::to_string(i);
    const ShellOutcome& run = outcomes[static_cast<size_t>(i)];
    EXPECT_EQ(run.out, n + "\n" + n + "\n" + n + "\n");
    EXPECT_EQ(run.err, "e" + n + "\n");
    EXPECT_EQ(run.exit_status, i);
  }
}

TEST(Shell, ShellWordSurvivesTheShellAsOneWord) {
  const std::string cases[] = {"/opt/tovakagent/bin/tovakagent-updater.bin", "/tmp/a b", "/tmp/it's", "/tmp/$HOME;`x`", ""};
  for (const std::string& path : cases) {
    ShellOutcome run = RunBashCommand("printf '%s|' " + ShellWord(path));
    EXPECT_EQ(run.out, path + "|") << path;
  }
  EXPECT_EQ(ShellWord("/opt/tovakagent/etc"), "/opt/tovakagent/etc");
}

}  // namespace
}  // namespace tovak::os
