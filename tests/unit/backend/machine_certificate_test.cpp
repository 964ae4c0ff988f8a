/*
 * Feeds PEM text to ParseMachineCertificate and checks the common name, the validity span and
 * which inputs are errors. MakeCertificate supplies real certificates: it runs openssl in the
 * test's temporary directory and returns the file's content as a string. A subject without a
 * common name is a success with an empty name, not an error.
 */
#include "backend/machine_certificate.h"

#include <gtest/gtest.h>

#include "support/process.h"
#include "support/temp_dir.h"

namespace tovak::backend {
namespace {

using testing::ReadAll;
using testing::TempDir;

// A self-signed certificate made by the openssl command, with the given subject.
std::string MakeCertificate(const TempDir& dir, const std::string& subject) {
  // Without -nodes openssl would ask for a passphrase for the new key.
  testing::ProcessResult r = testing::RunProcess(
      {"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
       dir.Join("k.pem"), "-out", dir.Join("c.pem"), "-days", "10", "-subj", subject},
      {{"PATH", "/usr/bin:/bin"}});
  EXPECT_EQ(r.status, 0) << r.err;
  return ReadAll(dir.Join("c.pem"));
}

TEST(MachineCertificate, ReadsDatesAndCommonName) {
  TempDir dir;
  auto [cert, err] = ParseMachineCertificate(MakeCertificate(dir, "/O=Tovak/CN=12345"));
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(cert.common_name, "12345");
  EXPECT_EQ(cert.not_after - cert.not_before, 10 * 86400);
}

TEST(MachineCertificate, FirstBlockCountsWhateverItsLabel) {
  TempDir dir;
  std::string pem = MakeCertificate(dir, "/CN=first");
  std::string relabelled = pem;
  for (const char* edge : {"BEGIN", "END"}) {
    auto at = relabelled.find(std::string(edge) + " CERTIFICATE");
    // The 12 is the length of " CERTIFICATE" with its leading space, so "BEGIN CERTIFICATE"
    // becomes "BEGIN SOMETHING".
    relabelled.replace(at, std::string(edge).size() + 12, std::string(edge) + " SOMETHING");
  }
  // The second call overwrites c.pem, which is harmless because the first certificate is already
  // held in a string.
  auto [cert, err] = ParseMachineCertificate("leading text\n" + relabelled + MakeCertificate(dir, "/CN=second"));
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(cert.common_name, "first");
}

TEST(MachineCertificate, FailuresAndMissingCommonName) {
  TempDir dir;
  EXPECT_TRUE(ParseMachineCertificate("no pem here").error);
  // "AAAA" is valid base64 for three zero bytes, so this input fails as a certificate and not as
  // PEM.
  EXPECT_TRUE(ParseMachineCertificate("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n").error);
  auto [cert, err] = ParseMachineCertificate(MakeCertificate(dir, "/O=NoName"));
  EXPECT_FALSE(err);
  EXPECT_EQ(cert.common_name, "");
}

}  // namespace
}  // namespace tovak::backend
