/*
 * Builds throwaway certificates and keys with the openssl program and checks what
 * ParseClientIdentity makes of their PEM text: the chain in the order given, and a refusal of a
 * key of another type.
 */
#include "net/client_identity.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace tovak::net {
namespace {

// The buffer starts zeroed, so a subject without a common name gives an empty text; a name longer
// than 255 bytes is cut.
std::string CommonName(X509* cert) {
  char name[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, name, sizeof(name));
  return name;
}

TEST(ParseClientIdentityTest, KeepsTheChainInOrderAndRejectsOtherKeyTypes) {
  testing::TempDir dir;
  // An ASSERT inside the lambda only leaves the lambda, so each call is wrapped in
  // ASSERT_NO_FATAL_FAILURE to stop the test as well.
  auto openssl = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/openssl");
    testing::ProcessResult result = testing::RunProcess(args, {{"PATH", "/usr/bin:/bin"}});
    ASSERT_EQ(result.status, 0) << result.err;
  };
  std::string key = dir.Join("k.pem"), cert = dir.Join("c.pem"), x25519 = dir.Join("x25519.pem");
  ASSERT_NO_FATAL_FAILURE(openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                                   "-keyout", key, "-out", cert, "-subj", "/CN=first", "-days", "1"}));
  std::string second = dir.Join("c2.pem");
  ASSERT_NO_FATAL_FAILURE(openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                                   "-keyout", dir.Join("k2.pem"), "-out", second, "-subj", "/CN=second", "-days",
                                   "1"}));
  std::string chain = testing::ReadAll(cert) + "junk between blocks\n" + testing::ReadAll(second);
  auto [loaded, err] = ParseClientIdentity(chain, testing::ReadAll(key));
  ASSERT_FALSE(err) << err.text();
  ASSERT_EQ(loaded->chain.size(), 2u);
  EXPECT_EQ(CommonName(loaded->chain[0].get()), "first");
  EXPECT_EQ(CommonName(loaded->chain[1].get()), "second");
  EXPECT_EQ(EVP_PKEY_get_base_id(loaded->key.get()), EVP_PKEY_EC);

  ASSERT_NO_FATAL_FAILURE(openssl({"genpkey", "-algorithm", "X25519", "-out", x25519}));
  // The X25519 key does not belong to this P-256 certificate either, but the error must name the
  // key's type.
  EXPECT_EQ(ParseClientIdentity(testing::ReadAll(cert), testing::ReadAll(x25519)).error.text(),
            "tls: unsupported private key type");
}

}  // namespace
}  // namespace tovak::net
