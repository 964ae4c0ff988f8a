// The placeholder modules answer the contract and change nothing.
#include <memory>

#include <gtest/gtest.h>

#include "builtin/hello_world/hello_world_module.h"
#include "builtin/nsclient/nsclient_module.h"
#include "builtin/pmd/pmd_module.h"
#include "builtin/winrm/winrm_module.h"
#include "unit/modules/module_fixture.h"

namespace tovak::builtin {
namespace {

using modules::Submodule;
using modules::SubmoduleConfig;

class Placeholders : public testing::ModuleHostTest {};

TEST_F(Placeholders, SucceedAtOnceWhateverTheirConfiguration) {
  // Each module is driven through the shared Submodule interface, so one loop covers the three
  // types.
  std::shared_ptr<Submodule> modules[] = {std::make_shared<pmd::PmdModule>(), std::make_shared<winrm::WinRMModule>(),
                                          std::make_shared<nsclient::NSClientModule>()};
  // The reader has to exist before the first uninstall, because the number of new lines is
  // compared with the uninstalls counted in the loop.
  testing::ModuleLogReader nsclient_log(testing::NSClientLogPath());
  int uninstalls = 0;
  for (const auto& module : modules) {
    // An empty, a well-formed and a malformed URL must give the same result, which shows that
    // success does not depend on the URL.
    for (const char* url : {"", "https://127.0.0.1:9/conf/", "not a url"}) {
      SCOPED_TRACE(module->ModuleName() + " " + url);
      SubmoduleConfig config{url, {.MachineID = "m-1"}};
      auto [init_err, init_code] = module->ModuleInit(config);
      EXPECT_FALSE(init_err);
      EXPECT_EQ(init_code, 0);
      auto [un_err, un_code] = module->ModuleUninstall(config);
      EXPECT_FALSE(un_err);
      EXPECT_EQ(un_code, 0);
      // The comparison adds 1 or 0. One module named "nsclient" run with three URLs brings the
      // count to 3.
      uninstalls += module->ModuleName() == "nsclient";
    }
  }
  // Only the nsclient uninstall leaves a trace, in its own log.
  auto lines = nsclient_log.NewLines();
  // Without this count check an empty log would pass, since the loop below would have nothing to
  // look at.
  ASSERT_EQ(static_cast<int>(lines.size()), uninstalls);
  for (const auto& line : lines) {
    EXPECT_EQ(line["level"], "info");
    EXPECT_EQ(line["msg"], "Uninstall skipped");
    EXPECT_TRUE(line["calling_file"].get<std::string>().ends_with("nsclient_module.cpp")) << line;
    EXPECT_TRUE(line["calling_line"].is_number_integer()) << line;
  }
  EXPECT_TRUE(testing::AgentLogRecord::Get().Since(log_mark_).empty());
}

TEST_F(Placeholders, SampleModuleUninstallDoesNothing) {
  // Only the uninstall is called here, and it must leave the agent log as it was.
  hello_world::HelloWorldModule module;
  auto [err, code] = module.ModuleUninstall({"https://127.0.0.1:9/conf/", {.MachineID = "m-1"}});
  EXPECT_FALSE(err);
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(testing::AgentLogRecord::Get().Since(log_mark_).empty());
}

}  // namespace
}  // namespace tovak::builtin
