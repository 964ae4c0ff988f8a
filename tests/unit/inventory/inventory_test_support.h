// Shared set-up of the inventory tests: a fresh root per test holding an
// /etc/os-release, and the fake host tools in place of the host's.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_backend.h"
#include "support/fake_tools.h"
#include "support/fresh_root.h"
#include "support/temp_dir.h"
#include "unit/backend/client_test_support.h"

namespace tovak::inventory {

inline constexpr char kDebianOsRelease[] =
    "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"
    "NAME=\"Debian GNU/Linux\"\n"
    "VERSION_ID=\"12\"\n"
    "VERSION=\"12 (bookworm)\"\n"
    "ID=debian\n";

class InventoryTest : public ::testing::Test {
 protected:
  InventoryTest() { testing::WriteAll(root_.Join("/etc/os-release"), kDebianOsRelease); }

  // Sets a variable (FAKE_DMIDECODE_* and the like) for the fake tools until the test ends.
  void SetToolVariable(const std::string& name, const std::string& value) { tools_.Set(name, value); }

  // The agent log's lines written since the test started (the log stays in
  // the root the test program set it up in).
  std::vector<std::string> NewLogLines() const { return root_.AgentLogLines(); }

  testing::FreshRoot root_;

 private:
  testing::FakeTools tools_{root_.Join("/fake_tools")};
};

}  // namespace tovak::inventory
