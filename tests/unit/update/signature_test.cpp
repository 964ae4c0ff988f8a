// Release signatures: the signature file's format and the Ed25519 check,
// against the test vectors of RFC 8032, section 7.1.
#include "base/signature.h"

#include <gtest/gtest.h>

#include "update/program_files.h"

namespace tovak::update {
namespace {

// The body goes in unchanged, so a longer key brings its own line breaks, as the P-256 key below
// does.
std::string Pem(const std::string& base64) {
  return "-----BEGIN PUBLIC KEY-----\n" + base64 + "\n-----END PUBLIC KEY-----\n";
}

// RFC 8032 TEST 2: a one-byte message (0x72).
const std::string kKey = Pem("MCowBQYDK2VwAyEAPUAXw+hDiVqStwqnTRt+vJyYLM8uxJaMwM1V8Sr0Zgw=");
// A well-formed key of the right kind, so a failure with it comes from the signature check and not
// from reading the key.
const std::string kOtherKey = Pem("MCowBQYDK2VwAyEA11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=");  // TEST 1's
// 64 bytes make 88 base64 characters, the last two of them padding, followed by one newline.
const std::string kSignatureFile =
    "kqAJqfDUyrhyDoILX2QlQKKye1QWUD+Ps3YiI+vbadoIWsHkPhWZbkWPNhPQ8R2MOHsurrQwKu6wDSkWErsMAA==\n";

TEST(ReleaseSignature, VerifiesOnlyTheSignedBytesWithTheSigningKey) {
  auto [signature, err] = DecodeSignatureFile(kSignatureFile);
  ASSERT_FALSE(err) << err.text();
  // An empty error means the signature verifies; the calls after it change one input at a time.
  EXPECT_FALSE(base::VerifyEd25519(kKey, "\x72", signature));
  EXPECT_EQ(base::VerifyEd25519(kKey, "\x73", signature).text(), "signature does not verify with the signing key");
  EXPECT_EQ(base::VerifyEd25519(kKey, "", signature).text(), "signature does not verify with the signing key");
  EXPECT_EQ(base::VerifyEd25519(kOtherKey, "\x72", signature).text(), "signature does not verify with the signing key");
  std::string flipped = signature;
  // Flips a single bit and keeps the length at 64, so the signature check itself has to notice it.
  flipped[10] = static_cast<char>(flipped[10] ^ 1);
  EXPECT_TRUE(base::VerifyEd25519(kKey, "\x72", flipped));
  EXPECT_EQ(base::VerifyEd25519("not a key", "\x72", signature).text(), "signing key: no PEM public key");
}

TEST(ReleaseSignature, KeysOfAnotherKindAreRefused) {
  // A P-256 public key: valid PEM, not Ed25519.
  const std::string ec = Pem(
      "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAErNNtUHCwnsJrwSr1rluFDsY5tzHu\n"
      "u6bXUXRHPKK6W9GHUl0nrGb5LEfzmUNY9prTOWhiltrgZGCwrKoZe//mIw==");
  // The signature has the right length, so the key's kind is what gets refused.
  EXPECT_EQ(base::VerifyEd25519(ec, "\x72", std::string(64, '\0')).text(), "signing key: not an Ed25519 key");
}

TEST(ReleaseSignature, SignatureFileIsOneLineOfBase64Of64Bytes) {
  // The bare line without its newline; both forms are accepted, while a second newline or a
  // carriage return counts as another line.
  const std::string line = kSignatureFile.substr(0, kSignatureFile.size() - 1);
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  } cases[] = {
      {line + "\n", ""},
      {line, ""},
      {"", "signature file: empty"},
      {"\n", "signature file: empty"},
      {line + "\n\n", "signature file: more than one line"},
      {line + "\r\n", "signature file: more than one line"},
      {line.substr(0, 64) + "\n" + line.substr(64) + "\n", "signature file: more than one line"},
      {"AAAA\n", "signature file: 3 bytes, not 64"},
      {line + "AAAA\n", "signature file: illegal base64 data at input byte 88"},
      {"not base64!", "signature file: illegal base64 data at input byte 3"},
  };
  // The offsets in the errors count from 0: text added after the 88 characters fails at byte 88,
  // and the space in "not base64!" at byte 3. "AAAA" is valid base64 but decodes to 3 bytes, so
  // the length is checked after decoding.
  for (const Case& c : cases) {
    auto [bytes, err] = DecodeSignatureFile(c.text);
    EXPECT_EQ(err.text(), c.error) << c.text;
    if (c.error.empty()) {
      EXPECT_EQ(bytes.size(), 64u);
    }
  }
}

}  // namespace
}  // namespace tovak::update
