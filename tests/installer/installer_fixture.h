// A fresh root with a small installed program, for running the real update
// installer: downloads, checksums and signatures placed as the agent leaves them.
#pragma once

#include <filesystem>
#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "base/md5.h"
#include "e2e/agent_sandbox.h"
#include "os/file_md5.h"
#include "support/fake_backend.h"
#include "support/process.h"
#include "support/signing_keys.h"
#include "support/temp_dir.h"

namespace tovak::testing {

// What systemd hands the installer after a pass (SERVICE_RESULT, EXIT_CODE, EXIT_STATUS).
using Outcome = std::map<std::string, std::string>;

// A pass whose program exited with status.
inline Outcome Exited(int status) {
  return {{"SERVICE_RESULT", status == 0 ? "success" : "exit-code"},
          {"EXIT_CODE", "exited"},
          {"EXIT_STATUS", std::to_string(status)}};
}

// The installed program: a script that answers -version like the agent.
inline constexpr char kOldProgram[] = "#!/bin/sh\necho 'Current TovakAgent Updater Version: 1.0-old'\n";

class InstallerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteAll(box_.ProgramPath(), kOldProgram);
    std::filesystem::permissions(box_.ProgramPath(), static_cast<std::filesystem::perms>(0750));
    box_.WriteState(R"({"MachineID":"m-1","Enabled":false,"Name":"","UpdateChannel":"beta"})");
  }

  std::string NewPath() const { return box_.ProgramPath() + ".new"; }
  std::string OldPath() const { return box_.ProgramPath() + ".old"; }
  std::string ChecksumPath() const { return box_.ProgramPath() + ".md5"; }
  std::string SignaturePath() const { return box_.ProgramPath() + ".sig"; }
  std::string StatementPath() const { return box_.ProgramPath() + ".release"; }
  std::string KeyPath() const { return box_.Host("/opt/tovakagent/etc/update-signing.pem"); }
  std::string RecordPath() const { return box_.Host("/opt/tovakagent/etc/.update_record"); }

  // A download as the agent leaves it: mode 0644, not executable.
  void Download(const std::string& content) const {
    WriteAll(NewPath(), content);
    std::filesystem::permissions(NewPath(), static_cast<std::filesystem::perms>(0644));
  }
  void Publish(const std::string& md5) const {
    WriteAll(ChecksumPath(), R"({"FileName":"tovakagent-updater.bin","MD5":")" + md5 + "\"}");
  }

  // The release statement for bytes (by default the download's) and its
  // signature by key, as the release tool publishes them and the agent leaves them.
  void Sign(const SigningKey& key, int64_t release, const std::string& channel = "beta",
            const std::string& bytes = "") const {
    WriteAll(StatementPath(), R"({"Channel":")" + channel + R"(","Release":)" + std::to_string(release) +
                                  R"(,"SHA256":")" + base::SHA256Hex(bytes.empty() ? ReadAll(NewPath()) : bytes) +
                                  "\"}\n");
    WriteAll(SignaturePath(), key.SignatureFileFor(StatementPath()));
  }

  // The installer; with an outcome, as systemd runs it after a pass.
  ProcessResult RunInstaller(const std::map<std::string, std::string>& extra_env = {},
                             const std::vector<std::string>& args = {}) const {
    auto env = box_.env;
    for (const auto& [k, v] : extra_env) env[k] = v;
    std::vector<std::string> argv{TOVAK_INSTALLER_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProcess(argv, env);
  }

  // The names in bin/.
  std::set<std::string> BinEntries() const {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(box_.Host("/opt/tovakagent/bin"))) {
      names.insert(e.path().filename().string());
    }
    return names;
  }

  static std::string MD5Of(const std::string& path) { return os::HashFileMD5(path).value; }

  // The real agent as the installed program, its update endpoint and trust
  // pointed at backend.
  void InstallTheAgentAgainst(const FakeBackend& backend) {
    box_.env["TOVAK_TEST_UPDATE_URL"] = backend.url();
    box_.env["SSL_CERT_FILE"] = backend.ca_file();
    std::filesystem::copy_file(TOVAK_AGENT_BINARY, box_.ProgramPath(),
                               std::filesystem::copy_options::overwrite_existing);
  }

  // The update endpoint serving what the release tool publishes in backend's updates/.
  static void ServePublishedReleases(const FakeBackend& backend) {
    backend.SetRoutes(nlohmann::json::array(
        {{{"method", {"HEAD", "GET"}}, {"path_prefix", "/linux/tovakagent/"}, {"dir", "updates"}}}));
  }

  AgentSandbox box_;
};

}  // namespace tovak::testing
