// Key sets: which release keys a machine trusts, moved on by signed key sets
// made with the release tool, and what that means for statements.
#include "update/key_set.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "support/fresh_root.h"
#include "support/key_sets.h"
#include "support/signing_keys.h"
#include "support/temp_dir.h"
#include "update/program_files.h"
#include "update/release_trust.h"

namespace tovak::update {
namespace {

using testing::KeySetPublisher;
using testing::SigningKey;

const std::string kStatement = R"({"Channel":"beta","Release":7,"SHA256":")" + std::string(64, 'a') + "\"}\n";

class KeySets : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(root_.Join("/opt/tovakagent/etc"));
    testing::WriteAll(root_.Join("/opt/tovakagent/etc/update-root.pem"), root_key_.public_pem());
  }

  void ShipInPackage(const std::string& key_set) { testing::WriteAll(root_.Join("/opt/tovakagent/etc/update-keyset.package"), key_set); }

  // None when key signs kStatement acceptably; the signer lands in *signer.
  base::Error Verify(const SigningKey& key, std::string* signer = nullptr) {
    testing::TempDir dir;
    testing::WriteAll(dir.Join("statement"), kStatement);
    std::string signature = DecodeSignatureFile(key.SignatureFileFor(dir.Join("statement"))).value;
    return VerifyReleaseSignature(kStatement, signature, signer);
  }

  static std::string Name(const SigningKey& key) { return KeyName(key.public_pem()); }

  testing::FreshRoot root_;
  SigningKey root_key_, key1_, key2_;
  KeySetPublisher fleet_;
};

TEST_F(KeySets, ARotationWithAnOverlapTakesReleasesByEitherKeyThenOnlyByTheNewOne) {
  ShipInPackage(fleet_.Publish(root_key_, {&key1_}));
  ASSERT_TRUE(SigningRequired());
  std::string signer;
  EXPECT_FALSE(Verify(key1_, &signer));
  EXPECT_EQ(signer, Name(key1_));
  EXPECT_EQ(Verify(key2_).text(), "signature does not verify with any release key of key set 1");

  KeySetVerdict v2 = OfferKeySet(fleet_.Publish(root_key_, {&key1_, &key2_}));
  EXPECT_EQ(v2.outcome, KeySetOutcome::kAccepted);
  EXPECT_EQ(v2.line, "Key set 2 accepted (release keys " + Name(key1_) + ", " + Name(key2_) + "; root key " +
                         Name(root_key_) + ")");
  EXPECT_FALSE(Verify(key1_));
  EXPECT_FALSE(Verify(key2_, &signer));
  EXPECT_EQ(signer, Name(key2_));

  EXPECT_EQ(OfferKeySet(fleet_.Publish(root_key_, {&key2_})).outcome, KeySetOutcome::kAccepted);
  EXPECT_EQ(Verify(key1_).text(), "signed by release key " + Name(key1_) + ", which key set 3 revoked");
  EXPECT_FALSE(Verify(key2_));
  EXPECT_EQ(CurrentKeySet().value.Version, 3);
}

TEST_F(KeySets, TheRootMovesOnlyWithTheSignaturesOfTheOldRootAndTheNew) {
  SigningKey new_root;
  ShipInPackage(fleet_.Publish(root_key_, {&key1_}));
  // A key set of another root, signed by that root alone, is refused.
  KeySetPublisher forged;
  forged.Publish(new_root, {&key1_});
  std::string half = forged.Publish(new_root, {&key1_});
  EXPECT_NE(OfferKeySet(half).line.find("is not signed by the root key " + Name(root_key_)), std::string::npos);

  EXPECT_EQ(OfferKeySet(fleet_.Publish(root_key_, {&key1_}, {"--new-root-key", new_root.private_key_path()})).outcome,
            KeySetOutcome::kAccepted);
  EXPECT_EQ(KeyName(CurrentKeySet().value.Root), Name(new_root));
  // From now on the new root alone signs; the old one no longer counts.
  EXPECT_EQ(OfferKeySet(fleet_.Publish(new_root, {&key2_})).outcome, KeySetOutcome::kAccepted);
  EXPECT_FALSE(Verify(key2_));
  KeySetPublisher old_root_only;
  for (int i = 0; i < 4; i++) old_root_only.Publish(root_key_, {&key1_});
  KeySetVerdict stale = OfferKeySet(old_root_only.Publish(root_key_, {&key1_}));
  EXPECT_EQ(stale.outcome, KeySetOutcome::kRefused);
  EXPECT_NE(stale.line.find("is not signed by the root key " + Name(new_root)), std::string::npos) << stale.line;
}

TEST_F(KeySets, KeySetsNotSignedByTheRootOrNotNewerAreRefusedAndChangeNothing) {
  SigningKey stranger;
  ShipInPackage(fleet_.Publish(root_key_, {&key1_}));
  std::string v2 = fleet_.Publish(root_key_, {&key1_, &key2_});
  ASSERT_EQ(OfferKeySet(v2).outcome, KeySetOutcome::kAccepted);
  std::string v3 = fleet_.Publish(root_key_, {&key2_});
  ASSERT_EQ(OfferKeySet(v3).outcome, KeySetOutcome::kAccepted);

  // Another publisher's key sets, numbered past the fleet's.
  auto signed_by = [](const SigningKey& signer, int version) {
    KeySetPublisher other;
    std::string text;
    for (int i = 0; i < version; i++) text = other.Publish(signer, {&signer});
    return text;
  };
  KeySetPublisher rival;
  rival.Publish(root_key_, {&key1_});
  rival.Publish(root_key_, {&key1_});
  std::string rival_v3 = rival.Publish(root_key_, {&key1_});
  struct Case {
    std::string name, text, why;
  } cases[] = {
      {"signed by a release key", signed_by(key2_, 4), "is not signed by the root key " + Name(root_key_)},
      {"signed by an unknown key", signed_by(stranger, 9), "is not signed by the root key " + Name(root_key_)},
      {"an older version", v2, "key set 2 is not newer than the held key set 3 (an old one replayed?)"},
      {"another key set 3", rival_v3, "key set 3 differs from the held key set of that version"},
      {"not a key set", "{\"Signed\":\"{}\",\"Signatures\":[]}", "key set: not a key set"},
      {"garbage", "garbage", "key set: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeySetVerdict v = OfferKeySet(c.text);
    EXPECT_EQ(v.outcome, KeySetOutcome::kRefused);
    EXPECT_EQ(v.line.rfind("Key set refused: ", 0), 0u) << v.line;
    EXPECT_NE(v.line.find(c.why), std::string::npos) << v.line;
    EXPECT_EQ(CurrentKeySet().value.Version, 3);
    EXPECT_FALSE(Verify(key2_));
    EXPECT_TRUE(Verify(key1_));
  }
  EXPECT_EQ(OfferKeySet(v3).outcome, KeySetOutcome::kAlreadyHeld);
}

TEST_F(KeySets, TheHigherVersionOfThePackagesAndTheStoredKeySetCounts) {
  std::string v1 = fleet_.Publish(root_key_, {&key1_});
  std::string v2 = fleet_.Publish(root_key_, {&key2_});
  std::string v3 = fleet_.Publish(root_key_, {&key1_});
  ShipInPackage(v1);
  ASSERT_EQ(OfferKeySet(v2).outcome, KeySetOutcome::kAccepted);
  EXPECT_EQ(CurrentKeySet().value.Version, 2);
  ShipInPackage(v3);  // a package upgrade that brings a newer key set
  EXPECT_EQ(CurrentKeySet().value.Version, 3);
  EXPECT_FALSE(Verify(key1_));

  // A package with another root starts again from its own key set: the
  // remedy for a leaked root key.
  SigningKey fresh_root;
  KeySetPublisher fresh;
  testing::WriteAll(root_.Join("/opt/tovakagent/etc/update-root.pem"), fresh_root.public_pem());
  ShipInPackage(fresh.Publish(fresh_root, {&key2_}));
  EXPECT_EQ(CurrentKeySet().value.Version, 1);
  EXPECT_FALSE(Verify(key2_));
  EXPECT_TRUE(Verify(key1_));
  EXPECT_EQ(OfferKeySet(fleet_.Publish(root_key_, {&key1_})).outcome, KeySetOutcome::kRefused);
}

TEST_F(KeySets, TrustThatCannotBeReadRefusesEveryStatement) {
  EXPECT_EQ(Verify(key1_).text(), "no key set holds a release key yet (key set 0)");
  ShipInPackage("{\"Signed\":");
  EXPECT_NE(Verify(key1_).text().find("release keys: the package's key set: key set: "), std::string::npos);
  KeySetPublisher other;
  ShipInPackage(other.Publish(key1_, {&key1_}));
  EXPECT_NE(Verify(key1_).text().find("the package's key set: key set 1 is not signed by the root key"),
            std::string::npos);
  testing::WriteAll(root_.Join("/opt/tovakagent/etc/update-root.pem"), "not a key");
  EXPECT_TRUE(SigningRequired());
  EXPECT_NE(Verify(key1_).text().find("release keys: root key "), std::string::npos);
}

}  // namespace
}  // namespace tovak::update
