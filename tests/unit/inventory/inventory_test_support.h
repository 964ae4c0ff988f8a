// Shared set-up of the inventory tests: a fresh root per test holding an
// /etc/os-release, and the fake host tools first on PATH.
#pragma once

#include <cstdlib>
#include <fstream>
#include <list>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/host.h"
#include "support/fake_backend.h"
#include "support/temp_dir.h"
#include "unit/backend/client_test_support.h"

namespace tovak::inventory {

using backend::ScopedEnv;

inline constexpr char kDebianOsRelease[] =
    "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"
    "NAME=\"Debian GNU/Linux\"\n"
    "VERSION_ID=\"12\"\n"
    "VERSION=\"12 (bookworm)\"\n"
    "ID=debian\n";

class InventoryTest : public ::testing::Test {
 protected:
  InventoryTest()
      : log_path_(base::HostPath("") + "/opt/tovakagent/log/unit_tests.log"),
        root_env_("TOVAK_TEST_ROOT", root_.path()),
        path_env_("PATH", testing::SourceDir() + "/testing/fake_tools:" + std::getenv("PATH")) {
    log_mark_ = LogLines().size();
    testing::WriteAll(root_.Join("/etc/os-release"), kDebianOsRelease);
  }

  ~InventoryTest() override {
    // Newest first, so each variable ends as it was before the test.
    while (!envs_.empty()) envs_.pop_back();
  }

  // Sets a variable (FAKE_DMIDECODE_* and the like) until the test ends.
  void SetEnv(const std::string& name, const std::string& value) { envs_.emplace_back(name, value); }

  // The agent log's lines written since the test started (the log stays in
  // the root the test program set it up in).
  std::vector<std::string> NewLogLines() const {
    std::vector<std::string> all = LogLines();
    return {all.begin() + static_cast<std::ptrdiff_t>(log_mark_), all.end()};
  }

  testing::TempDir root_;

 private:
  std::vector<std::string> LogLines() const {
    std::vector<std::string> lines;
    std::istringstream in(testing::ReadAll(log_path_));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  std::string log_path_;
  size_t log_mark_ = 0;
  ScopedEnv root_env_;
  ScopedEnv path_env_;
  std::list<ScopedEnv> envs_;
};

}  // namespace tovak::inventory
