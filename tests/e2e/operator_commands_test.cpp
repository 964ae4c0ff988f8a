// The operator's override file, -show-config and -status through the real
// program.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/agent_sandbox.h"
#include "os/file_md5.h"
#include "support/fake_backend.h"

namespace tovak::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class OperatorCommands : public ::testing::Test {
 protected:
  OperatorCommands() {
    box_.env["TOVAK_TEST_BACKEND_URL"] = built_in_.url();
    box_.env["TOVAK_TEST_UPDATE_URL"] = built_in_.url();
    box_.env["SSL_CERT_FILE"] = built_in_.ca_file();
    box_.env["PATH"] = SourceDir() + "/testing/fake_tools:" + box_.env["PATH"];
    WriteAll(box_.Host("/etc/os-release"), "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nVERSION_ID=\"12\"\n");
    fs::create_directories(box_.Host("/etc/tovakagent"));
    for (const FakeBackend* b : {&built_in_, &moved_to_}) InactiveRoutes(*b);
    box_.WriteState(R"({"MachineID":"m-1","Enabled":false,"Name":"web01","UpdateChannel":"beta"})");
  }

  // A machine not yet activated, whose program is current.
  void InactiveRoutes(const FakeBackend& backend) const {
    std::string md5 = os::HashFileMD5(box_.ProgramPath()).value;
    backend.SetRoutes(Json::array({
        {{"method", {"HEAD", "GET"}}, {"path_regex", ".*\\.md5"}, {"body_json", {{"MD5", md5}}}},
        {{"path", "/agent/agent/m-1/enabled/"}, {"body_json", {{"enabled", true}}}},
        {{"path", "/agent/agent/m-1/certs/latest/"}, {"status", 404}},
        {{"method", "PUT"}, {"path_prefix", "/agent/agent/m-1/startupinfo/"}},
    }));
  }

  // The override file, as root's with the given mode.
  void WriteOverride(const std::string& text, mode_t mode = 0644) const {
    WriteAll(ConfPath(), text);
    ::chmod(ConfPath().c_str(), mode);
  }
  std::string ConfPath() const { return box_.Host("/etc/tovakagent/agent.conf"); }

  // The override naming the other backend, trusted through its own CA.
  std::string MovedOverride() const {
    fs::create_directories(box_.Host("/etc/corp"));
    fs::copy_file(moved_to_.ca_file(), box_.Host("/etc/corp/ca.pem"), fs::copy_options::overwrite_existing);
    return "# moved to the new backend\nbackend_url = " + moved_to_.url() + "\nupdate_url = " + moved_to_.url() +
           "/\ntrust_file = /etc/corp/ca.pem\ntextfile_dir = /srv/textfile\n";
  }

  FakeBackend built_in_;
  FakeBackend moved_to_;
  AgentSandbox box_;
};

TEST_F(OperatorCommands, AnOverrideMovesTheMachineToAnotherBackend) {
  fs::create_directories(box_.Host("/srv/textfile"));
  // No other CA is trusted: the moved backend is reached through the trust file alone.
  box_.env.erase("SSL_CERT_FILE");
  WriteOverride(MovedOverride());
  ProcessResult r = box_.Run({});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(built_in_.Requests().empty());
  EXPECT_FALSE(moved_to_.Requests().empty());
  EXPECT_TRUE(fs::exists(box_.Host("/srv/textfile/tovakagent.prom")));
  for (const auto& line : box_.LogLines()) EXPECT_NE(line["level"], "error") << line.dump();

  ProcessResult config = box_.Run({"-show-config"});
  EXPECT_EQ(config.status, 0);
  EXPECT_TRUE(Has(config.out, "override file: " + ConfPath() + " (read)\n")) << config.out;
  EXPECT_TRUE(Has(config.out, "backend_url = " + moved_to_.url() + "  [" + ConfPath() + " line 2]\n")) << config.out;
  EXPECT_TRUE(Has(config.out, "trust_file = /etc/corp/ca.pem  [" + ConfPath() + " line 4]"))
      << config.out;
  EXPECT_TRUE(Has(config.out, "environment = LOCAL  [test seam TOVAK_TEST_ENVIRONMENT]\n")) << config.out;
  EXPECT_TRUE(Has(config.out, "signing key: none (")) << config.out;

  const std::string key = box_.Host("/opt/tovakagent/etc/update-signing.pem");
  WriteAll(key,
           "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEAwHGUHEcyhUDv6fgqOPL4rF5nYI+z3WYg+48bBQZl6xU=\n"
           "-----END PUBLIC KEY-----\n");
  config = box_.Run({"-show-config"});
  EXPECT_TRUE(Has(config.out, "signing key: " + key +
                                  " SHA256:49ce242b9e9d318f920eb11de0c11518490a34efed361f4b70ad56fc867b601a\n"))
      << config.out;
}

TEST_F(OperatorCommands, AnUntrustedOrBadOverrideIsSaidOnceAndTheBuiltInValuesStand) {
  struct Case {
    const char* label;
    std::string text;
    mode_t mode;
    uid_t owner;
    std::string complaint;
  };
  for (const Case& c : std::vector<Case>{
           {"writable by others", MovedOverride(), 0666, 0, ConfPath() + " can be written by a user other than root; the built-in settings are used"},
           {"another owner", MovedOverride(), 0644, 1000, ConfPath() + " is not owned by root; the built-in settings are used"},
           {"not https", "backend_url = http://" + moved_to_.url().substr(8) + "\n", 0644, 0,
            ConfPath() + " line 1: backend_url: not an https URL; the built-in value is used"},
           {"unknown key", "backend = " + moved_to_.url() + "\n", 0644, 0,
            ConfPath() + " line 1: unknown key \"backend\"; the line is ignored"},
       }) {
    WriteOverride(c.text, c.mode);
    ASSERT_EQ(::chown(ConfPath().c_str(), c.owner, 0), 0);
    fs::remove(box_.LogPath());
    ProcessResult r = box_.Run({});
    EXPECT_EQ(r.status, 0) << c.label << r.out << r.err;
    EXPECT_TRUE(moved_to_.Requests().empty()) << c.label;
    size_t said = 0;
    for (const auto& line : box_.LogLines()) {
      if (line["msg"] == c.complaint) {
        EXPECT_EQ(line["level"], "error");
        ++said;
      }
    }
    EXPECT_EQ(said, 1u) << c.label << ": " << c.complaint;
    ProcessResult config = box_.Run({"-show-config"});
    EXPECT_TRUE(Has(config.out, "  " + c.complaint + "\n")) << config.out;
    EXPECT_TRUE(Has(config.out, "backend_url = " + built_in_.url() + "  [test seam TOVAK_TEST_BACKEND_URL]"))
        << config.out;
  }
  EXPECT_FALSE(built_in_.Requests().empty());
}

TEST_F(OperatorCommands, StatusReadsTheFilesAndChangesNothing) {
  ProcessResult fresh = box_.Run({"-status"});
  EXPECT_EQ(fresh.status, 3) << fresh.out;
  EXPECT_TRUE(Has(fresh.out, "machine id:     m-1\n")) << fresh.out;
  EXPECT_TRUE(Has(fresh.out, "last pass:      none yet")) << fresh.out;
  ProcessResult config = box_.Run({"-show-config"});
  EXPECT_EQ(config.status, 0);
  EXPECT_TRUE(Has(config.out, "override file: " + ConfPath() + " (absent)\nbackend_url = " + built_in_.url() +
                                  "  [test seam TOVAK_TEST_BACKEND_URL]\n"))
      << config.out;
  EXPECT_TRUE(Has(config.out, "textfile_dir = /var/lib/prometheus/node-exporter  [built in]\n")) << config.out;
  EXPECT_FALSE(fs::exists(box_.Host("/opt/tovakagent/log"))) << "no log opened";

  ASSERT_EQ(box_.Run({}).status, 0);
  ProcessResult good = box_.Run({"-status"});
  EXPECT_EQ(good.status, 0) << good.out;
  EXPECT_TRUE(Has(good.out, "enrolled:       no")) << good.out;
  EXPECT_TRUE(Has(good.out, "outcome:        succeeded, exit status 0\n")) << good.out;
  EXPECT_TRUE(Has(good.out, "backend:        " + built_in_.url() + "\n")) << good.out;

  // An enabled machine whose configuration cannot be fetched: a failed pass.
  MachineCertOptions cert;
  cert.not_after = "2031-02-03T04:05:06";
  built_in_.MakeMachineCert(box_.Host("/opt/tovakagent/etc/agent.pem"), box_.Host("/opt/tovakagent/etc/agent.key"), cert);
  box_.WriteState(R"({"MachineID":"m-1","Enabled":true,"Name":"web01","UpdateChannel":"beta"})");
  std::string md5 = os::HashFileMD5(box_.ProgramPath()).value;
  built_in_.SetRoutes(Json::array({
      {{"method", {"HEAD", "GET"}}, {"path_regex", ".*\\.md5"}, {"body_json", {{"MD5", md5}}}},
      {{"path", "/agent/agent/conf/"}, {"status", 500}, {"body", "backend down"}},
      {{"method", "POST"}, {"path", "/agent/agent/m-1/log/"}},
  }));
  ASSERT_EQ(box_.Run({}).status, 1);
  size_t requests = built_in_.Requests().size();
  std::string summary = ReadAll(box_.Host("/opt/tovakagent/etc/last_pass.json"));
  std::string state = box_.ReadState();
  ProcessResult failed = box_.Run({"-status"});
  EXPECT_EQ(failed.status, 1) << failed.out;
  EXPECT_TRUE(Has(failed.out, "enrolled:       yes")) << failed.out;
  EXPECT_TRUE(Has(failed.out, "certificate:    expires 2031-02-03T04:05:06Z")) << failed.out;
  EXPECT_TRUE(Has(failed.out, "outcome:        failed, exit status 1, report accepted, core code 6")) << failed.out;
  EXPECT_TRUE(Has(failed.out, "why:            Panic while getting agent conf: ")) << failed.out;
  EXPECT_EQ(built_in_.Requests().size(), requests) << "nothing sent";
  EXPECT_EQ(ReadAll(box_.Host("/opt/tovakagent/etc/last_pass.json")), summary);
  EXPECT_EQ(box_.ReadState(), state);
}

// The package script stops before building anything when an endpoint would
// be the .invalid placeholder.
TEST(PackageScript, RefusesPlaceholderEndpointsUnlessAsked) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string named;
  };
  for (const Case& c : std::vector<Case>{
           {{}, "no real endpoint for TOVAK_BACKEND_URL TOVAK_UPDATE_URL TOVAK_SENTRY_DSN "},
           {{{"TOVAK_BACKEND_URL", "https://api.example.com"}, {"TOVAK_UPDATE_URL", "https://u.example.com"}},
            "no real endpoint for TOVAK_SENTRY_DSN "},
           {{{"TOVAK_ENVIRONMENT", "LOCAL"}, {"TOVAK_UPDATE_URL", "https://u.example.com"}},
            "no real endpoint for TOVAK_BACKEND_URL "},
       }) {
    std::map<std::string, std::string> env = c.env;
    env["PATH"] = "/usr/bin:/bin";
    ProcessResult r = RunProcess({"/bin/sh", SourceDir() + "/scripts/package.sh"}, env);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("package.sh: " + c.named), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("TOVAK_ALLOW_PLACEHOLDERS=1"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
}  // namespace tovak::testing
