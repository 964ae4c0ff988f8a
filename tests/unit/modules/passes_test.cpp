// The install and uninstall passes and their module lists.
#include "modules/passes.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log/agent_log.h"
#include "unit/modules/module_fixture.h"

namespace tovak::modules {
namespace {

using backend::AgentModule;
using records::SubmoduleResult;
using testing::AgentLogRecord;

// The machine ID is looked for again in the warnings that a failing module logs.
const records::AgentState kState{.MachineID = "m-1", .Enabled = true, .Name = "web01", .UpdateChannel = "beta"};

std::vector<AgentModule> Active(const std::vector<std::string>& names) {
  std::vector<AgentModule> list;
  for (const auto& n : names) list.push_back({.ModuleName = n, .Description = "d", .ConfigURL = "https://127.0.0.1:9/c"});
  return list;
}

std::vector<std::string> Names(const std::vector<AgentModule>& list) {
  std::vector<std::string> out;
  for (const auto& m : list) out.push_back(m.ModuleName);
  return out;
}

// "<name> <type> <code>" per line.
std::vector<std::string> Summary(const std::vector<SubmoduleResult>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(l.Submodule + " " + l.Type + " " + std::to_string(l.ExitCode));
  return out;
}

// "<level> <message>" of the core agent's entries since mark.
std::vector<std::string> CoreEntries(size_t mark) {
  std::vector<std::string> out;
  for (const auto& e : AgentLogRecord::Get().Since(mark)) {
    // Entries logged under a module's own name are left out, so the result shows just the steps of
    // the pass itself.
    if (e.module == "tovakagent-core") out.push_back(e.level + " " + e.message);
  }
  return out;
}

// Order matters: the results and uninstall lists below are compared with it position by position.
const std::vector<std::string> kAllNames = {"hello-world", "marvolin-agent", "system-monitor", "nsclient", "pmd", "winrm"};

class Passes : public testing::ModuleHostTest {};

TEST_F(Passes, EmptyActiveListRunsNothingAndUninstallsEveryKnownModule) {
  // With nothing to run, the pass must also log nothing under the core name.
  EXPECT_TRUE(RunModules({}, kState).empty());
  EXPECT_TRUE(CoreEntries(log_mark_).empty());

  auto uninstall = RetriveUninstallModules({});
  EXPECT_EQ(Names(uninstall), kAllNames);
  for (const auto& m : uninstall) {
    // The description tells the two lists apart: modules picked because they are inactive carry
    // this text, while the full list in the next test leaves it empty.
    EXPECT_EQ(m.Description, "Module disabled");
    EXPECT_EQ(m.ConfigURL, "");
  }
}

TEST_F(Passes, AllModulesListsEveryKnownModuleBare) {
  auto all = RetriveAllModules();
  EXPECT_EQ(Names(all), kAllNames);
  for (const auto& m : all) {
    EXPECT_EQ(m.Description, "");
    EXPECT_EQ(m.ConfigURL, "");
  }
}

TEST_F(Passes, AllSixActiveInstallsEachInListOrderAndUninstallsNone) {
  // No machine certificate here: the modules that need one fail with their own code 4.
  auto lines = RunModules(Active(kAllNames), kState);
  EXPECT_EQ(Summary(lines), (std::vector<std::string>{"hello-world I 4", "marvolin-agent I 4", "system-monitor I 4",
                                                      "nsclient I 0", "pmd I 0", "winrm I 0"}));
  for (const auto& l : lines) {
    EXPECT_GE(l.Duration, 0);
    // A line carries an error text exactly when its code is not 0.
    EXPECT_EQ(l.ErrMessage.empty(), l.ExitCode == 0) << l.Submodule;
  }
  // Only the beginning is compared, because what follows the colon depends on the underlying
  // failure.
  EXPECT_EQ(lines[2].ErrMessage.rfind("Error retrieving CorvantaID from certificate: ", 0), 0u) << lines[2].ErrMessage;

  auto uninstall = RetriveUninstallModules(Active(kAllNames));
  EXPECT_TRUE(uninstall.empty());
  EXPECT_TRUE(RunUninstallModules(uninstall, kState).empty());
}

TEST_F(Passes, UninstallPassRecordsUninstallLinesAndWarnsWithTheWholeError) {
  log::StateScope pass_state(kState);
  auto lines = RunUninstallModules(RetriveAllModules(), kState);
  EXPECT_EQ(Summary(lines), (std::vector<std::string>{"hello-world U 0", "marvolin-agent U 4", "system-monitor U 4",
                                                      "nsclient U 0", "pmd U 0", "winrm U 0"}));
  auto monitor_line = std::find_if(lines.begin(), lines.end(), [](const auto& l) { return l.Submodule == "system-monitor"; });
  ASSERT_NE(monitor_line, lines.end());
  const SubmoduleResult& monitor = *monitor_line;
  bool warned = false;
  for (const auto& e : AgentLogRecord::Get().Since(log_mark_)) {
    warned |= e.module == "system-monitor" && e.level == "warning" && e.machine_id == "m-1" &&
              e.message == "An error occurred during the system-monitor module run: " + monitor.ErrMessage;
  }
  EXPECT_TRUE(warned);
  auto core = CoreEntries(log_mark_);
  ASSERT_FALSE(core.empty());
  EXPECT_EQ(core.front(), "info Run DISABLED module: hello-world");
}

TEST_F(Passes, MisCasedNameIsUndefinedAndItsModuleIsUninstalled) {
  auto lines = RunModules(Active({"Pmd", "winrm"}), kState);
  // An unknown name leaves no result line at all, only the warning, and the pass goes on with the
  // next module.
  EXPECT_EQ(Summary(lines), std::vector<std::string>{"winrm I 0"});
  EXPECT_EQ(CoreEntries(log_mark_),
            (std::vector<std::string>{"info Run ENABLED module: Pmd", "warning Error trying to call undefined module: Pmd",
                                      "info Run ENABLED module: winrm"}));
  // "Pmd" does not match the known name "pmd", so pmd counts as inactive and is listed for
  // removal; winrm matched and is spared.
  EXPECT_EQ(Names(RetriveUninstallModules(Active({"Pmd", "winrm"}))),
            (std::vector<std::string>{"hello-world", "marvolin-agent", "system-monitor", "nsclient", "pmd"}));
}

TEST_F(Passes, DuplicateNameIsInstalledTwiceAndNotUninstalled) {
  auto lines = RunModules(Active({"nsclient", "nsclient"}), kState);
  // The pass does not merge repeated names: each occurrence runs and gets its own line.
  EXPECT_EQ(Summary(lines), (std::vector<std::string>{"nsclient I 0", "nsclient I 0"}));
  for (const auto& l : lines) EXPECT_EQ(l.ErrMessage, "");
  EXPECT_EQ(Names(RetriveUninstallModules(Active({"nsclient", "nsclient"}))),
            (std::vector<std::string>{"hello-world", "marvolin-agent", "system-monitor", "pmd", "winrm"}));
}

TEST_F(Passes, LongErrorIsCutToItsFirst510BytesInTheLineOnly) {
  testing::FakeBackend backend;
  // Without the certificate hello-world would also end with code 4, but with a different error and
  // before the reply below mattered.
  InstallMachineCert(backend);
  const std::string prefix = "Received a not valid return code from agent module configuration service: ";
  // A three-byte character straddles the cut at 510 bytes; the whole text is 600 bytes.
  std::string body = std::string(508 - prefix.size(), 'a') + "\u20ac";
  // The prefix is 74 bytes, so the body has 434 times "a", then the character at offsets 508 to
  // 510, then 89 times "b": 74 + 434 + 3 + 89 = 600.
  body += std::string(600 - prefix.size() - body.size(), 'b');
  // The nested braces build an array with a single route object of three keys.
  backend.SetRoutes(nlohmann::json::array({{{"path", "/modules/hello-world/"}, {"status", 404}, {"body", body}}}));
  const std::string full = prefix + body;
  ASSERT_EQ(full.size(), 600u);

  auto lines = RunModules({{.ModuleName = "hello-world", .ConfigURL = backend.url() + "/modules/hello-world/"}}, kState);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].ExitCode, 4);
  // The cut counts bytes, not characters: two of the character's three bytes stay and the third is
  // dropped.
  EXPECT_EQ(lines[0].ErrMessage, full.substr(0, 510));
  EXPECT_EQ(lines[0].ErrMessage.size(), 510u);
  bool warned = false;
  for (const auto& e : AgentLogRecord::Get().Since(log_mark_)) {
    warned |= e.module == "hello-world" && e.level == "warning" &&
              e.message == "An error occurred during the hello-world module run: " + full;
  }
  EXPECT_TRUE(warned);
}

}  // namespace
}  // namespace tovak::modules
