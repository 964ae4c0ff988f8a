// The program on a host whose own library settings are not its own: an
// OpenSSL configuration naming a provider this OpenSSL lacks, and CA bundles
// only at one distribution's usual place.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/agent_sandbox.h"
#include "support/fake_backend.h"

namespace tovak::testing {
namespace {

using nlohmann::json;

class HostLibrariesTest : public ::testing::Test {
 protected:
  HostLibrariesTest() {
    box_.env["TOVAK_TEST_BACKEND_URL"] = backend_.url();
    box_.WriteState(R"({"MachineID":"m-1","UpdateChannel":"beta"})");
    backend_.SetRoutes(json::array({
        {{"path", "/agent/agent/m-1/enabled/"},
         {"body", R"({"enabled":true})"},
         {"headers", {{"Content-Type", "application/json"}}}},
        {{"path", "/agent/agent/m-1/certs/latest/"}, {"status", 404}, {"body", "not yet"}},
    }));
  }

  // Whether the pass got its answer from the backend.
  bool ReachedBackend() const {
    for (const std::string& m : Messages(box_.LogLines())) {
      if (m == "Machine is enabled: true") return true;
    }
    return false;
  }

  void PlaceCA(const std::string& absolute) {
    std::filesystem::create_directories(std::filesystem::path(box_.Host(absolute)).parent_path());
    WriteAll(box_.Host(absolute), ReadAll(backend_.ca_file()));
  }

  FakeBackend backend_;
  AgentSandbox box_;
};

TEST_F(HostLibrariesTest, TheHostsOpenSSLConfigurationIsNeverRead) {
  // Activating a provider that does not exist leaves OpenSSL without ciphers:
  // a program that read this file could not make a single TLS connection.
  const std::string conf = box_.Host("/etc/ssl/openssl.cnf");
  std::filesystem::create_directories(box_.Host("/etc/ssl"));
  WriteAll(conf,
           "config_diagnostics = 1\n"
           "openssl_conf = openssl_init\n"
           "[openssl_init]\nproviders = provider_sect\n"
           "[provider_sect]\ntovak_missing = tovak_missing_sect\n"
           "[tovak_missing_sect]\nmodule = /nonexistent/tovak-missing-provider.so\nactivate = 1\n");
  box_.env["OPENSSL_CONF"] = conf;
  box_.env["SSL_CERT_FILE"] = backend_.ca_file();
  ProcessResult r = box_.Run({});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(ReachedBackend()) << ReadAll(box_.LogPath());
}

TEST_F(HostLibrariesTest, WithoutVariablesTheRootsComeFromTheHostsUsualBundle) {
  PlaceCA("/etc/pki/tls/certs/ca-bundle.crt");
  ProcessResult r = box_.Run({});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(ReachedBackend()) << ReadAll(box_.LogPath());
}

// An empty Debian bundle in front of a valid RHEL one: the pass verifies
// against the second and a warning names the first.
TEST_F(HostLibrariesTest, AnEmptyBundleIsPassedOverWithAWarning) {
  std::filesystem::create_directories(box_.Host("/etc/ssl/certs"));
  WriteAll(box_.Host("/etc/ssl/certs/ca-certificates.crt"), "");
  PlaceCA("/etc/pki/tls/certs/ca-bundle.crt");
  ProcessResult r = box_.Run({});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(ReachedBackend()) << ReadAll(box_.LogPath());
  const std::string warning = "The CA bundle " + box_.Host("/etc/ssl/certs/ca-certificates.crt") +
                              " holds no certificate: the roots come from the next place";
  std::vector<std::string> messages = Messages(box_.LogLines());
  EXPECT_EQ(std::count(messages.begin(), messages.end(), warning), 1) << ReadAll(box_.LogPath());
}

TEST_F(HostLibrariesTest, WithoutAnyRootsTheErrorNamesThePlacesTried) {
  ProcessResult r = box_.Run({});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(ReachedBackend());
  std::string log = ReadAll(box_.LogPath());
  EXPECT_NE(log.find("no root certificates to verify servers with: none of the CA bundles " +
                     box_.Host("/etc/ssl/certs/ca-certificates.crt")),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(box_.Host("/etc/pki/tls/certs")), std::string::npos) << log;
  EXPECT_TRUE(backend_.Requests().empty());
}

}  // namespace
}  // namespace tovak::testing
