// The program in a sandbox that refuses system calls newer C libraries rely
// on: getrandom (ENOSYS) and clone3 (EPERM), through a seccomp wrapper of the
// tests' own (tests/support/refuse_syscalls.c, built here with the host's cc).
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/agent_sandbox.h"
#include "support/fake_backend.h"
#include "support/process.h"

namespace tovak::testing {
namespace {

using nlohmann::json;

class RefusedSyscalls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    build_ = std::make_unique<TempDir>();
    wrapper_ = build_->Join("refuse_syscalls");
    ProcessResult cc = RunProcess({"/usr/bin/cc", "-O2", "-Wall", "-Werror", "-o", wrapper_,
                                   SourceDir() + "/tests/support/refuse_syscalls.c"},
                                  {{"PATH", "/usr/bin:/bin"}});
    ASSERT_EQ(cc.status, 0) << cc.err;
  }
  static void TearDownTestSuite() { build_.reset(); }

  RefusedSyscalls() {
    box_.env["TOVAK_TEST_BACKEND_URL"] = backend_.url();
    box_.env["SSL_CERT_FILE"] = backend_.ca_file();
    // Error tracking on: its sender is one of the threads a pass starts.
    box_.env["TOVAK_TEST_ENVIRONMENT"] = "BETA";
    box_.env["TOVAK_TEST_SENTRY_DSN"] =
        "https://0123456789abcdef0123456789abcdef@127.0.0.1:" + std::to_string(backend_.port()) + "/1";
    box_.WriteState(R"({"MachineID":"m-1","UpdateChannel":"beta"})");
    backend_.SetRoutes(json::array({
        {{"path", "/agent/agent/m-1/enabled/"}, {"body_json", {{"enabled", true}}}},
        {{"path", "/agent/agent/m-1/certs/latest/"}, {"status", 404}, {"body", "not yet"}},
    }));
  }

  ProcessResult Run(const std::vector<std::string>& wrapper_args, const std::vector<std::string>& args) const {
    std::vector<std::string> argv{wrapper_};
    argv.insert(argv.end(), wrapper_args.begin(), wrapper_args.end());
    argv.push_back(box_.ProgramPath());
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProcess(argv, box_.env);
  }

  static std::unique_ptr<TempDir> build_;
  static std::string wrapper_;
  FakeBackend backend_;
  AgentSandbox box_;
};

std::unique_ptr<TempDir> RefusedSyscalls::build_;
std::string RefusedSyscalls::wrapper_;

// Random bytes come from /dev/urandom, threads start through clone(2).
TEST_F(RefusedSyscalls, VersionAndAPassWorkWithoutGetrandomAndClone3) {
  ProcessResult version = Run({}, {"-version"});
  EXPECT_EQ(version.status, 0) << version.err;
  EXPECT_NE(version.out.find("Version: "), std::string::npos) << version.out;

  ProcessResult pass = Run({}, {});
  EXPECT_EQ(pass.status, 0) << pass.err;
  std::vector<std::string> messages = Messages(box_.LogLines());
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), "Cacao");
  EXPECT_NE(std::find(messages.begin(), messages.end(), "Machine is enabled: true"), messages.end())
      << ReadAll(box_.LogPath());
}

// Where no thread can start at all, error tracking's sender is done without
// (a warning says so) and the first thread the pass needs ends it with an
// error naming that thread.
TEST_F(RefusedSyscalls, AThreadThatCannotStartIsNamed) {
  ProcessResult pass = Run({"--threads"}, {});
  EXPECT_EQ(pass.status, 2) << pass.err;
  EXPECT_EQ(pass.err, "panic: cannot start the pass time limit thread: Operation not permitted\n");
  std::vector<std::string> messages = Messages(box_.LogLines());
  EXPECT_NE(std::find(messages.begin(), messages.end(),
                      "Error tracking sends no captured messages in this pass: cannot start the error tracking sender "
                      "thread: Operation not permitted"),
            messages.end())
      << ReadAll(box_.LogPath());
}

}  // namespace
}  // namespace tovak::testing
