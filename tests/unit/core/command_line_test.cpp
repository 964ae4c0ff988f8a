/*
 * Checks how ParseCommandLine turns an argument list into an outcome: run with options, show help,
 * or an error with a complaint. A table fixes the accepted syntax, and two shorter tests fix the
 * complaint texts and the contents of the usage text. The cases share no state.
 */
#include "core/command_line.h"

#include <gtest/gtest.h>

namespace tovak::core {
namespace {

using Kind = ParseOutcome::Kind;

TEST(CommandLine, Table) {
  struct Case {
    std::vector<std::string> args;
    Kind kind;
    // The values stand in the order version, show_info, interactive. Error rows leave this empty
    // and it is not compared for them.
    Options want;
  };
  // A repeated option takes its last value, so "-interactive=1" then "-interactive=F" ends as
  // false. Parsing stops at the first argument that is no option, at "-" and at "--", which is why
  // "-bogus" after "x" raises no error.
  for (const Case& c : std::vector<Case>{
           {{}, Kind::kRun, {}},
           {{"-version"}, Kind::kRun, {true, false, false}},
           {{"--show-info"}, Kind::kRun, {false, true, false}},
           {{"-interactive=true"}, Kind::kRun, {false, false, true}},
           {{"-interactive=1", "-interactive=F"}, Kind::kRun, {}},
           {{"--version=TRUE", "-show-info=t"}, Kind::kRun, {true, true, false}},
           {{"-version=False"}, Kind::kRun, {}},
           {{"run", "-version"}, Kind::kRun, {}},
           {{"-", "-version"}, Kind::kRun, {}},
           {{"--", "-version"}, Kind::kRun, {}},
           {{"-interactive", "x", "-bogus"}, Kind::kRun, {false, false, true}},
           {{"-h"}, Kind::kHelp, {}},
           {{"-help"}, Kind::kHelp, {}},
           {{"--help"}, Kind::kHelp, {}},
           {{"-vers"}, Kind::kError, {}},
           {{"-version=yes"}, Kind::kError, {}},
           {{"-version="}, Kind::kError, {}},
           {{"---version"}, Kind::kError, {}},
           {{"-=x"}, Kind::kError, {}},
           {{"-Version"}, Kind::kError, {}},
       }) {
    // An empty list has no first argument to use as a label.
    std::string label = c.args.empty() ? "(none)" : c.args[0];
    ParseOutcome got = ParseCommandLine(c.args);
    ASSERT_EQ(got.kind, c.kind) << label;
    if (c.kind == Kind::kError) {
      EXPECT_FALSE(got.complaint.empty()) << label;
      continue;
    }
    EXPECT_EQ(got.options.version, c.want.version) << label;
    EXPECT_EQ(got.options.show_info, c.want.show_info) << label;
    EXPECT_EQ(got.options.interactive, c.want.interactive) << label;
  }
}

TEST(CommandLine, ComplaintsNameTheOption) {
  EXPECT_EQ(ParseCommandLine({"-nope"}).complaint, "flag provided but not defined: -nope");
  EXPECT_EQ(ParseCommandLine({"-version=2"}).complaint, "invalid boolean value \"2\" for -version: parse error");
}

TEST(CommandLine, UsageListsEveryOption) {
  std::string usage = Usage("agent");
  for (const char* text : {"-version", "Show current version and exit", "-show-info", "Display agent version and info",
                           "-interactive", "Require interaction during execution"}) {
    EXPECT_NE(usage.find(text), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace tovak::core
