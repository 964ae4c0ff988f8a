// Standard output as the journal: each line carries its syslog priority,
// and what follows the prefix is the log line unchanged.
#include <gtest/gtest.h>

#include "e2e/agent_sandbox.h"

namespace tovak::testing {
namespace {

// Starts the agent with JOURNAL_STREAM naming its standard output (a pipe),
// as systemd names the journal's stream; "other" names some other stream.
ProcessResult RunWithJournalStream(const AgentSandbox& box, bool own_stdout) {
  const std::string script = own_stdout ? "JOURNAL_STREAM=$(stat -L -c %d:%i /proc/$$/fd/1) exec \"$0\""
                                        : "JOURNAL_STREAM=$(stat -L -c %d:%i /proc/$$/fd/0) exec \"$0\"";
  std::map<std::string, std::string> env = box.env;
  env["PATH"] = "/usr/bin:/bin";
  return RunProcess({"/bin/sh", "-c", "export JOURNAL_STREAM; " + script, box.ProgramPath()}, env);
}

std::string StripPriorities(const std::string& text) {
  std::string out;
  bool line_start = true;
  for (size_t i = 0; i < text.size(); ++i) {
    if (line_start && text[i] == '<') {
      size_t close = text.find('>', i);
      if (close != std::string::npos) i = close + 1;
      if (i >= text.size()) break;
    }
    out += text[i];
    line_start = text[i] == '\n';
  }
  return out;
}

TEST(JournalOutput, LinesCarryTheirPriorityOnlyInTheJournal) {
  for (bool journal : {true, false}) {
    AgentSandbox box;  // no state file: an info line, then the error that ends the pass
    ProcessResult r = RunWithJournalStream(box, journal);
    EXPECT_EQ(r.status, 2);
    const std::string logged = ReadAll(box.LogPath());
    auto lines = box.LogLines();
    ASSERT_EQ(lines.size(), 2u);
    ASSERT_EQ(lines[0]["level"], "info");
    ASSERT_EQ(lines[1]["level"], "error");
    if (journal) {
      EXPECT_TRUE(r.out.starts_with("<6>{")) << r.out;
      EXPECT_NE(r.out.find("\n<3>{"), std::string::npos) << r.out;
      EXPECT_EQ(StripPriorities(r.out), logged);
    } else {
      EXPECT_EQ(r.out, logged);
    }
    // Standard error is another stream here: unmarked either way.
    EXPECT_TRUE(r.err.starts_with("panic: ")) << r.err;
  }
}

}  // namespace
}  // namespace tovak::testing
