#include "core/command_line.h"

#include <gtest/gtest.h>

namespace tovak::core {
namespace {

using Kind = ParseOutcome::Kind;

TEST(CommandLine, Table) {
  struct Case {
    std::vector<std::string> args;
    Kind kind;
    Options want;
  };
  for (const Case& c : std::vector<Case>{
           {{}, Kind::kRun, {}},
           {{"-version"}, Kind::kRun, {true, false, false}},
           {{"--show-info"}, Kind::kRun, {false, true, false}},
           {{"-interactive=true"}, Kind::kRun, {false, false, true}},
           {{"-interactive=1", "-interactive=F"}, Kind::kRun, {}},
           {{"--version=TRUE", "-show-info=t"}, Kind::kRun, {true, true, false}},
           {{"-version=False"}, Kind::kRun, {}},
           {{"-interactive", "--"}, Kind::kRun, {false, false, true}},
           {{"--show-config"}, Kind::kRun, {.show_config = true}},
           {{"-status=false"}, Kind::kRun, {}},
           {{"-h"}, Kind::kHelp, {}},
           {{"-help"}, Kind::kHelp, {}},
           {{"--help"}, Kind::kHelp, {}},
           {{"-vers"}, Kind::kError, {}},
           {{"-version=yes"}, Kind::kError, {}},
           {{"-version="}, Kind::kError, {}},
           {{"---version"}, Kind::kError, {}},
           {{"-=x"}, Kind::kError, {}},
           {{"-Version"}, Kind::kError, {}},
           // A word that is no option is refused, never ignored.
           {{"run", "-version"}, Kind::kError, {}},
           {{"-", "-version"}, Kind::kError, {}},
           {{"--", "-version"}, Kind::kError, {}},
           {{"-interactive", "x", "-bogus"}, Kind::kError, {}},
           {{"-version", "status"}, Kind::kError, {}},
           {{"help"}, Kind::kError, {}},
           {{"-provision"}, Kind::kError, {}},
           {{"-name", "web01"}, Kind::kError, {}},
           {{"-force"}, Kind::kError, {}},
           {{"-status=yes"}, Kind::kError, {}},
           {{"-status", "-provision", "m-1"}, Kind::kError, {}},
           {{"-show-config", "-status"}, Kind::kError, {}},
       }) {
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
    EXPECT_EQ(got.options.show_config, c.want.show_config) << label;
    EXPECT_EQ(got.options.status, c.want.status) << label;
  }
}

TEST(CommandLine, ProvisionTakesValues) {
  ParseOutcome spaced = ParseCommandLine({"-provision", "m-42", "--name", "web 01", "-channel=production", "-force"});
  ASSERT_EQ(spaced.kind, Kind::kRun) << spaced.complaint;
  EXPECT_EQ(spaced.options.provision, "m-42");
  EXPECT_EQ(spaced.options.name, "web 01");
  EXPECT_EQ(spaced.options.channel, "production");
  EXPECT_TRUE(spaced.options.force);
  // A value may look like an option; "=" attaches an empty one.
  ParseOutcome odd = ParseCommandLine({"--provision=", "-name", "-status"});
  ASSERT_EQ(odd.kind, Kind::kRun) << odd.complaint;
  EXPECT_EQ(odd.options.provision, "");
  EXPECT_EQ(odd.options.name, "-status");
  EXPECT_FALSE(odd.options.status);
}

TEST(CommandLine, ComplaintsNameTheOption) {
  EXPECT_EQ(ParseCommandLine({"-nope"}).complaint, "flag provided but not defined: -nope");
  EXPECT_EQ(ParseCommandLine({"-version=2"}).complaint, "invalid boolean value \"2\" for -version: parse error");
  EXPECT_EQ(ParseCommandLine({"-version", "status"}).complaint, "unexpected argument: status");
  EXPECT_EQ(ParseCommandLine({"--", "x"}).complaint, "unexpected argument: x");
  EXPECT_EQ(ParseCommandLine({"-provision"}).complaint, "flag needs an argument: -provision");
  EXPECT_EQ(ParseCommandLine({"-channel", "beta"}).complaint, "-channel is only for -provision");
}

TEST(CommandLine, UsageListsEveryOption) {
  std::string usage = Usage("agent");
  for (const char* text : {"-version", "Show current version and exit", "-show-info", "Display agent version and info",
                           "-interactive", "Require interaction during execution", "-show-config", "-status",
                           "-provision MACHINE_ID", "-name NAME", "-channel CHANNEL", "-force"}) {
    EXPECT_NE(usage.find(text), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace tovak::core
