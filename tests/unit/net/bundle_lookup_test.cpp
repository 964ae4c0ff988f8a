// A CA bundle is read only for the roots a verification asks for, and a
// broken one trusts nothing, as OpenSSL's own loader has it.
#include "net/bundle_lookup.h"

#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>

#include "net/session.h"
#include "net/tls_objects.h"
#include "support/fake_backend.h"
#include "support/temp_dir.h"

namespace tovak::net {
namespace {

using testing::ReadAll;
using testing::TempDir;
using testing::WriteAll;

constexpr char kSystemBundle[] = "/etc/ssl/certs/ca-certificates.crt";

CertPtr FirstCertOf(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return nullptr;
  CertPtr cert(PEM_read_X509(f, nullptr, nullptr, nullptr));
  std::fclose(f);
  return cert;
}

class BundleLookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ca_pem_ = ReadAll(backend_.ca_file());
    ca_ = FirstCertOf(backend_.ca_file());
    server_ = FirstCertOf(backend_.pki_dir() + "/server.pem");
    ASSERT_TRUE(ca_ && server_);
  }

  // A fresh store reading the bundle with this content.
  StorePtr StoreOf(const std::string& content) {
    WriteAll(bundle_, content);
    StorePtr store(X509_STORE_new());
    EXPECT_TRUE(AddBundleLookup(store.get(), bundle_));
    return store;
  }

  static int Held(X509_STORE* store) { return sk_X509_OBJECT_num(X509_STORE_get0_objects(store)); }

  // What a verification asks the store for: the certificates of a subject.
  static bool Finds(X509_STORE* store, const X509_NAME* subject) {
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(ctx, store, nullptr, nullptr);
    X509_OBJECT* found = X509_STORE_CTX_get_obj_by_subject(ctx, X509_LU_X509, subject);
    bool ok = found != nullptr && X509_OBJECT_get0_X509(found) != nullptr;
    X509_OBJECT_free(found);
    X509_STORE_CTX_free(ctx);
    return ok;
  }

  // Whether the store verifies the test server's certificate.
  bool Verifies(X509_STORE* store) const {
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(ctx, store, server_.get(), nullptr);
    bool ok = X509_verify_cert(ctx) == 1;
    X509_STORE_CTX_free(ctx);
    return ok;
  }

  const X509_NAME* CASubject() const { return X509_get_subject_name(ca_.get()); }

  testing::FakeBackend backend_;
  TempDir dir_;
  std::string bundle_ = dir_.Join("bundle.pem");
  std::string ca_pem_;
  CertPtr ca_;
  CertPtr server_;
};

TEST_F(BundleLookupTest, OnlyTheRootsAskedForAreParsed) {
  std::string system = std::filesystem::exists(kSystemBundle) ? ReadAll(kSystemBundle) : "";
  StorePtr store = StoreOf(system + ca_pem_);
  EXPECT_EQ(Held(store.get()), 0);
  // A subject the bundle does not hold adds nothing.
  EXPECT_FALSE(Finds(store.get(), X509_get_subject_name(server_.get())));
  EXPECT_EQ(Held(store.get()), 0);

  EXPECT_TRUE(Verifies(store.get()));
  EXPECT_EQ(Held(store.get()), 1);
  EXPECT_TRUE(Finds(store.get(), CASubject()));
  EXPECT_EQ(Held(store.get()), 1) << "found once, then kept";

  if (!system.empty()) {
    CertPtr first_root = FirstCertOf(kSystemBundle);
    ASSERT_TRUE(first_root);
    EXPECT_TRUE(Finds(store.get(), X509_get_subject_name(first_root.get())));
    EXPECT_GE(Held(store.get()), 2);
  }
}

TEST_F(BundleLookupTest, WhatTheFileLoaderTakesAndWhatMakesABundleTrustNothing) {
  std::string body = ca_pem_.substr(ca_pem_.find('\n') + 1);
  std::string trusted;
  {
    BioPtr out(BIO_new(BIO_s_mem()));
    ASSERT_EQ(PEM_write_bio_X509_AUX(out.get(), ca_.get()), 1);
    char* data = nullptr;
    long size = BIO_get_mem_data(out.get(), &data);
    trusted.assign(data, static_cast<size_t>(size));
  }
  const std::string key = ReadAll(backend_.pki_dir() + "/server.key");
  struct Case {
    std::string name;
    std::string content;
    bool verifies;
  } cases[] = {
      {"text and a key between the blocks", "a comment\n" + key + ca_pem_ + "trailing text\n", true},
      {"a TRUSTED CERTIFICATE block", trusted, true},
      {"the old X509 CERTIFICATE name",
       "-----BEGIN X509 CERTIFICATE-----\n" +
           body.substr(0, body.find("-----END")) + "-----END X509 CERTIFICATE-----\n",
       true},
      {"empty", "", false},
      {"only a key", key, false},
      {"a block that is not base64 after the root", ca_pem_ + "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n",
       false},
      {"a block without its end", ca_pem_ + "-----BEGIN CERTIFICATE-----\nAAAA\n", false},
      {"a certificate block that holds no certificate",
       "-----BEGIN CERTIFICATE-----\nMAMCAQE=\n-----END CERTIFICATE-----\n" + ca_pem_, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StorePtr store = StoreOf(c.content);
    EXPECT_EQ(Verifies(store.get()), c.verifies);
  }
  StorePtr missing(X509_STORE_new());
  ASSERT_TRUE(AddBundleLookup(missing.get(), dir_.Join("absent.pem")));
  EXPECT_FALSE(Verifies(missing.get()));
  EXPECT_FALSE(AddBundleLookup(missing.get(), bundle_)) << "one bundle per store";
}

TEST_F(BundleLookupTest, ABundleChangedAfterItWasIndexedAddsOnlyTheSubjectAskedFor) {
  const std::string server_pem = ReadAll(backend_.pki_dir() + "/server.pem");
  StorePtr store = StoreOf(ca_pem_);
  EXPECT_FALSE(Finds(store.get(), X509_get_subject_name(server_.get())));  // indexes the file
  // The root's place now holds another certificate.
  WriteAll(bundle_, server_pem);
  EXPECT_FALSE(Verifies(store.get()));
  EXPECT_EQ(Held(store.get()), 0);
}

TEST_F(BundleLookupTest, AServerIsVerifiedThroughTheBundle) {
  std::string system = std::filesystem::exists(kSystemBundle) ? ReadAll(kSystemBundle) : "";
  WriteAll(bundle_, system + ca_pem_);
  os::ScopedTestSeam file("SSL_CERT_FILE", bundle_);
  os::ScopedTestSeam no_dir("SSL_CERT_DIR", "");
  backend_.SetRoutes(nlohmann::json::parse(R"([{"path": "/x", "body": "trusted"}])"));
  Settings settings;
  settings.user_agent = UserAgent();
  Outcome out = Session(settings).Perform(Request{.url = backend_.url() + "/x"});
  ASSERT_TRUE(out.answered()) << out.failure.text();
  EXPECT_EQ(out.body, "trusted");
}

}  // namespace
}  // namespace tovak::net
