// Client tests that need a host root of their own (a FreshRoot) for the
// agent's files, and that read the info messages the agent log got meanwhile.
#pragma once

#include <sys/stat.h>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fresh_root.h"
#include "support/temp_dir.h"
#include "unit/backend/client_test_support.h"

namespace tovak::testing {

class FreshRootTest : public backend::ClientTest {
 protected:
  void SetUp() override {
    backend::ClientTest::SetUp();
    std::filesystem::create_directories(Host("/opt/tovakagent/etc"));
    std::filesystem::create_directories(Host("/opt/tovakagent/bin"));
  }

  // An absolute host path under this test's root.
  std::string Host(const std::string& absolute) const { return root_.Join(absolute); }

  // The info messages of the agent log written since the last call (or the start).
  std::vector<std::string> NewLogMessages() {
    std::vector<std::string> all = InfoMessages();
    std::vector<std::string> fresh(all.begin() + static_cast<std::ptrdiff_t>(log_mark_), all.end());
    log_mark_ = all.size();
    return fresh;
  }

  FreshRoot root_;

 private:
  std::vector<std::string> InfoMessages() const {
    std::vector<std::string> out;
    for (const std::string& line : root_.AgentLogLines()) {
      auto entry = nlohmann::json::parse(line);
      if (entry.value("level", "") == "info") out.push_back(entry.value("msg", ""));
    }
    return out;
  }

  size_t log_mark_ = 0;
};

// The process's file-creation mask.
inline mode_t CurrentUmask() {
  mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

}  // namespace tovak::testing
