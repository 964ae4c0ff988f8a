// The program runner's own rules: PATH lookup, streams, endings, and the
// in-process PATH that tests give the children.
#include "os/program.h"

#include <csignal>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "os/shell.h"
#include "os/test_seams.h"
#include "support/temp_dir.h"

extern char** environ;

namespace tovak::os {
namespace {

// A directory holding one executable script under the given name.
void WriteTool(const testing::TempDir& dir, const std::string& name, const std::string& body) {
  testing::WriteAll(dir.Join(name), "#!/bin/sh\n" + body + "\n");
  std::filesystem::permissions(dir.Join(name), std::filesystem::perms::owner_all);
}

TEST(Program, EndingsBecomeFailuresWithOrWithoutCapture) {
  struct Case {
    std::string script;
    int exit_status, signal;
    std::string failure;
  };
  const Case cases[] = {
      {"exit 0", 0, 0, ""},
      {"exit 3", 3, 0, "exit status 3"},
      {"kill -KILL $$", -1, SIGKILL, "signal: killed"},
      {"kill -TERM $$", -1, SIGTERM, "signal: terminated"},
  };
  for (bool capture : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.script + (capture ? " (captured)" : " (discarded)"));
      ProgramOutcome run = RunProgram({"/bin/bash", "-c", c.script}, {.capture_output = capture});
      EXPECT_TRUE(run.started);
      EXPECT_EQ(run.exit_status, c.exit_status);
      EXPECT_EQ(run.signal, c.signal);
      EXPECT_EQ(run.Failure().text(), c.failure);
      EXPECT_EQ(static_cast<bool>(run.Failure()), !c.failure.empty());
    }
  }
}

TEST(Program, UncapturedStreamsAllGoToDevNull) {
  testing::TempDir dir;
  std::string seen = dir.Join("seen");
  ProgramOutcome run = RunProgram(
      {"/bin/bash", "-c", "echo out; echo err >&2; readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2 >" + seen});
  EXPECT_FALSE(run.Failure()) << run.Failure().text();
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(testing::ReadAll(seen), "/dev/null\n/dev/null\n/dev/null\n");
}

TEST(Program, StartFailuresNameTheProgramAsItWasAskedFor) {
  testing::TempDir dir;
  WriteTool(dir, "not-runnable", "exit 0");
  std::filesystem::permissions(dir.Join("not-runnable"), std::filesystem::perms::owner_read);
  ScopedTestSeam path("PATH", dir.path());
  struct Case {
    std::vector<std::string> argv;
    bool search_path;
    std::string error;
  };
  const Case cases[] = {
      {{"tovak-no-such-tool"}, true, "exec: \"tovak-no-such-tool\": no such file or directory"},
      {{"not-runnable"}, true, "exec: \"not-runnable\": permission denied"},
      {{dir.Join("missing")}, false, "fork/exec " + dir.Join("missing") + ": no such file or directory"},
      {{"not-runnable"}, false, "fork/exec not-runnable: no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv[0]);
    ProgramOutcome run = RunProgram(c.argv, {.search_path = c.search_path});
    EXPECT_FALSE(run.started);
    EXPECT_EQ(run.Failure().text(), c.error);
  }
}

TEST(Program, InProcessPathIsSearchedAndReachesTheChildren) {
  testing::TempDir first, second;
  WriteTool(first, "tovak-probe", "printf 'first %s' \"$*\"");
  WriteTool(second, "tovak-probe", "printf second");
  WriteTool(second, "tovak-other", "printf other");
  const std::string path = first.path() + ":" + second.path() + ":/usr/bin:/bin";
  ScopedTestSeam seam("PATH", path);

  ProgramOutcome probe = RunProgram({"tovak-probe", "a", "b"}, {.search_path = true, .capture_output = true});
  EXPECT_FALSE(probe.Failure()) << probe.Failure().text();
  EXPECT_EQ(probe.out, "first a b");
  EXPECT_EQ(RunProgram({"tovak-other"}, {.search_path = true, .capture_output = true}).out, "other");

  // The shell, and what it starts, see the same PATH.
  EXPECT_EQ(RunBashCommand("printf '%s|' \"$PATH\"; tovak-probe c").out, path + "|first c");

  // Only PATH differs from the process's own environment.
  std::string want;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (!std::string_view(*entry).starts_with("PATH=")) want += std::string(*entry) + "\n";
  }
  want += "PATH=" + path + "\n";
  EXPECT_EQ(RunProgram({"env"}, {.search_path = true, .capture_output = true}).out, want);
}

TEST(Program, WithoutTheSeamChildrenGetTheProcessPath) {
  ScopedTestSeam none("PATH", std::nullopt);
  const char* own = std::getenv("PATH");
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(RunBashCommand("printf %s \"$PATH\"").out, own);
  ProgramOutcome found = RunProgram({"sh", "-c", "printf found"}, {.search_path = true, .capture_output = true});
  EXPECT_EQ(found.out, "found");
}

}  // namespace
}  // namespace tovak::os
