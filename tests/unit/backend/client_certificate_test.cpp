// The mutual-TLS client against the fake backend: which certificate pairs load
// and are presented, and the plain client with the failure for those that do not.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "backend/http_client.h"
#include "client_test_support.h"
#include "support/fresh_root.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace tovak::backend {
namespace {

using nlohmann::json;

// Each test writes a key pair to the two agent paths, calls ConfigureClientMTLS, and reads the
// outcome from both sides: what the client says about itself and what the backend recorded of the
// connection. The client takes no paths as arguments, so a pair written anywhere else is not the
// one it loads.
class MutualTLSTest : public ClientTest {
 protected:
  std::string CertPath() const { return root_.Join("/opt/tovakagent/etc/agent.pem"); }
  std::string KeyPath() const { return root_.Join("/opt/tovakagent/etc/agent.key"); }

  // One request through a client; the backend's record of it.
  json SendThrough(Client client) {
    // The backend's list can already hold requests from earlier rounds of a test, so the new one
    // is recognised by the list growing by exactly one.
    size_t before = backend_.server.Requests().size();
    Request request{.url = backend_.server.url() + "/agent/agent/conf/"};
    auto [response, err] = client.Do(request);
    EXPECT_FALSE(err) << err.text();
    // These tests set no routes, so 404 is the expected answer; it still proves that the handshake
    // succeeded and the request arrived.
    EXPECT_EQ(response.status_code, 404);
    auto requests = backend_.server.Requests();
    // With no new request, or more than one, the caller gets a null value. Looking up a key in it
    // yields null, so the caller's comparison fails instead of reading an older record.
    if (requests.size() != before + 1) return json();
    return requests.back();
  }

  // The default mode "optional" is needed here: the plain client, which has no certificate, must
  // still get an answer so that client_cert_verified can be seen as false.
  TrustedBackend backend_;
  testing::FreshRoot root_;
};

TEST_F(MutualTLSTest, PresentsTheMachineCertificateForEveryKeyType) {
  for (std::string key_type : {"rsa", "ec", "ed25519"}) {
    SCOPED_TRACE(key_type);
    // Every round overwrites the same two files. The name differs with the key type ("m-rsa", then
    // "m-ec"), so a certificate kept from the round before would show up in client_cert_cn.
    backend_.server.MakeMachineCert(CertPath(), KeyPath(), {.cn = "m-" + key_type, .key_type = key_type});
    auto [client, err] = ConfigureClientMTLS();
    ASSERT_FALSE(err) << err.text();
    EXPECT_TRUE(client.presents_client_certificate());
    json sent = SendThrough(std::move(client));
    EXPECT_EQ(sent["client_cert_verified"], true);
    EXPECT_EQ(sent["client_cert_cn"], "m-" + key_type);
  }
}

TEST_F(MutualTLSTest, AKeyPairThatDoesNotLoadGivesThePlainClientAndTheFailure) {
  std::string other_cert = root_.Join("other.pem");
  std::string other_key = root_.Join("other.key");
  backend_.server.MakeMachineCert(other_cert, other_key, {.key_type = "rsa"});
  // The write flags tell a missing file from an empty one: false leaves the path absent, while
  // true with an unknown or empty source name writes a file of no bytes. The failure text is
  // compared as a whole, including the path.
  struct Case {
    std::string name;
    bool write_cert;
    std::string cert_from;  // "" with write_cert: an empty file
    bool write_key;
    std::string key_from;
    std::string failure;
  } cases[] = {
      {"no agent.pem", false, "", true, "key", "open " + CertPath() + ": no such file or directory"},
      {"no agent.key", true, "cert", false, "", "open " + KeyPath() + ": no such file or directory"},
      {"key of another certificate", true, "cert", true, "other_key", "tls: private key does not match public key"},
      {"empty agent.pem", true, "", true, "key", "tls: failed to find any PEM data in certificate input"},
      {"key in agent.pem", true, "key", true, "key", "tls: failed to find certificate PEM data in certificate input"},
      {"certificate in agent.key", true, "cert", true, "cert",
       "tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input"},
      {"empty agent.key", true, "cert", true, "", "tls: failed to find any PEM data in key input"},
  };
  std::string pair_dir = root_.Join("pair");
  // The good pair is kept away from the agent paths, so that each case can copy either half, swap
  // the halves or leave one out.
  backend_.server.MakeMachineCert(pair_dir + "/cert.pem", pair_dir + "/key.pem", {.key_type = "ec"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto content = [&](const std::string& from) {
      if (from == "cert") return testing::ReadAll(pair_dir + "/cert.pem");
      if (from == "key") return testing::ReadAll(pair_dir + "/key.pem");
      if (from == "other_key") return testing::ReadAll(other_key);
      return std::string();
    };
    // Files of the case before must go first. The first case writes the good key, and "no
    // agent.key" then writes only the good certificate; with the old key still there the pair
    // would load. The results are ignored because a file may already be absent.
    std::remove(CertPath().c_str());
    std::remove(KeyPath().c_str());
    if (c.write_cert) testing::WriteAll(CertPath(), content(c.cert_from));
    if (c.write_key) testing::WriteAll(KeyPath(), content(c.key_from));

    auto [client, err] = ConfigureClientMTLS();
    EXPECT_EQ(err.text(), c.failure);
    EXPECT_FALSE(client.presents_client_certificate());
    // The failure comes with a client that still works: it gets its answer, only without a
    // certificate.
    json sent = SendThrough(std::move(client));
    EXPECT_EQ(sent["client_cert_verified"], false);
  }
}

// Signs an intermediate CA with the backend's root CA: ca.pem and ca.key in dir.
void MakeIntermediateCA(const testing::FakeBackend& server, const std::string& dir) {
  testing::WriteAll(dir + "/ext.cnf",
                    "[v3]\nbasicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n"
                    "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n");
  std::map<std::string, std::string> env = {{"PATH", "/usr/bin:/bin"}};
  // The order matters: the key signs the request, and the root CA turns the request into ca.pem.
  // The extensions given in the last step are what make the result a CA that may sign other
  // certificates. The fixed serial number saves a serial file.
  std::vector<std::vector<std::string>> steps = {
      {"/usr/bin/openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
       dir + "/ca.key"},
      {"/usr/bin/openssl", "req", "-new", "-key", dir + "/ca.key", "-subj", "/CN=Test Intermediate CA", "-out",
       dir + "/ca.csr"},
      {"/usr/bin/openssl", "x509", "-req", "-in", dir + "/ca.csr", "-CA", server.pki_dir() + "/ca.pem", "-CAkey",
       server.pki_dir() + "/ca.key", "-set_serial", "4242", "-days", "30", "-extfile", dir + "/ext.cnf",
       "-extensions", "v3", "-out", dir + "/ca.pem"},
  };
  for (const auto& step : steps) {
    testing::ProcessResult result = testing::RunProcess(step, env);
    // A fatal assertion leaves only this function, so the caller has to wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop as well. step[1] is the openssl subcommand, such as
    // "genpkey".
    ASSERT_EQ(result.status, 0) << step[1] << ": " << result.err;
  }
}

TEST_F(MutualTLSTest, EveryCertificateOfAgentPemIsPresentedInOrder) {
  // The backend trusts only its root CA: a certificate issued by an
  // intermediate CA verifies only when the intermediate comes with it.
  std::string intermediate = root_.Join("intermediate");
  ASSERT_NO_FATAL_FAILURE(MakeIntermediateCA(backend_.server, intermediate));
  backend_.server.MakeMachineCert(CertPath(), KeyPath(),
                                  {.cn = "chained", .with_chain = true, .ca_dir = intermediate});
  auto [client, err] = ConfigureClientMTLS();
  ASSERT_FALSE(err) << err.text();
  json sent = SendThrough(std::move(client));
  EXPECT_EQ(sent["client_cert_verified"], true);
  EXPECT_EQ(sent["client_cert_cn"], "chained");

  // The same certificate alone does not verify, so the handshake fails.
  backend_.server.MakeMachineCert(CertPath(), "", {.existing_key = KeyPath(), .ca_dir = intermediate});
  // Only agent.pem was rewritten, for the key already in place, so the pair still matches and
  // loads. Loading does not look at the chain; the missing intermediate shows only once a request
  // is made.
  auto [alone, alone_err] = ConfigureClientMTLS();
  ASSERT_FALSE(alone_err) << alone_err.text();
  ::testing::internal::CaptureStderr();
  // SendThrough is of no use here because it expects an answer.
  auto [response, request_err] = alone.Do(Request{.url = backend_.server.url() + "/x"});
  ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(request_err);
}

}  // namespace
}  // namespace tovak::backend
