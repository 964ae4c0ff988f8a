#include "base/key_fingerprint.h"

#include <gtest/gtest.h>

namespace tovak::base {
namespace {

// openssl pkey -pubin -in key.pem -outform DER | sha256sum
TEST(PublicKeyFingerprint, IsTheSha256OfTheDerKeyAsOpensslComputesIt) {
  auto [fingerprint, err] = PublicKeyFingerprint(
      "-----BEGIN PUBLIC KEY-----\n"
      "MCowBQYDK2VwAyEAwHGUHEcyhUDv6fgqOPL4rF5nYI+z3WYg+48bBQZl6xU=\n"
      "-----END PUBLIC KEY-----\n");
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(fingerprint, "SHA256:49ce242b9e9d318f920eb11de0c11518490a34efed361f4b70ad56fc867b601a");
}

TEST(PublicKeyFingerprint, SomethingElseIsAFailure) {
  for (const char* text : {"", "not a key", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n"}) {
    auto [fingerprint, err] = PublicKeyFingerprint(text);
    EXPECT_TRUE(err) << text;
    EXPECT_EQ(fingerprint, "") << text;
  }
}

}  // namespace
}  // namespace tovak::base
