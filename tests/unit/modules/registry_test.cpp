// Module names to module values.
#include "modules/registry.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "builtin/module_table.h"

namespace tovak::modules {
namespace {

TEST(Registry, EachKeyGivesAFreshModuleAnsweringToIt) {
  builtin::RegisterModules();
  for (const char* key : {"pmd", "winrm", "nsclient", "hello-world", "marvolin-agent", "system-monitor"}) {
    SCOPED_TRACE(key);
    auto [first, err] = SubmoduleChooser(key);
    ASSERT_FALSE(err) << err.text();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->ModuleName(), key);
    auto [second, again_err] = SubmoduleChooser(key);
    EXPECT_NE(first.get(), second.get());
    const auto& known = KnownModules();
    EXPECT_NE(std::find(known.begin(), known.end(), key), known.end());
  }
}

TEST(Registry, OnlyTheExactNameFindsAModule) {
  builtin::RegisterModules();
  for (const char* name : {"Pmd", "PMD", " pmd", "pmd ", "hello_world", "Hello-world", "system-monitor\n", "", "x"}) {
    SCOPED_TRACE(name);
    auto [module, err] = SubmoduleChooser(name);
    EXPECT_EQ(module, nullptr);
    EXPECT_EQ(err.text(), "submodule not found");
  }
}

TEST(Registry, KnownModulesHoldsTheSixNamesInUninstallOrder) {
  builtin::RegisterModules();
  EXPECT_EQ(KnownModules(), (std::vector<std::string>{"hello-world", "marvolin-agent", "system-monitor", "nsclient",
                                                      "pmd", "winrm"}));
}

}  // namespace
}  // namespace tovak::modules
