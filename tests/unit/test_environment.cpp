// Unit tests run with the test seams pointed at a private root, and with the
// agent log set up there, as the program does at start-up.
#include <gtest/gtest.h>

#include "log/agent_log.h"
#include "os/test_seams.h"
#include "support/temp_dir.h"

namespace {

class AgentLogEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    root_ = std::make_unique<tovak::testing::TempDir>();
    tovak::os::SetTestSeamForTesting("TOVAK_TEST_ROOT", root_->path());
    ASSERT_FALSE(tovak::log::SetupAgentLog("/opt/tovakagent/bin/unit_tests"));
  }

 private:
  std::unique_ptr<tovak::testing::TempDir> root_;
};

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new AgentLogEnvironment);

}  // namespace
