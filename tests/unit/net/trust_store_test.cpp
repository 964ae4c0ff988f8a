// Where the roots come from: the variables, else the usual bundle places in
// order, else the hashed certificate directories, else one error naming them.
#include "net/trust_store.h"

#include <cstdio>
#include <filesystem>

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include "net/session.h"
#include "support/temp_dir.h"
#include "unit/backend/client_test_support.h"

namespace tovak::net {
namespace {

using nlohmann::json;
using testing::ReadAll;
using testing::TempDir;
using testing::WriteAll;
namespace fs = std::filesystem;

// The order is part of what is tested: FindTrustPlaces takes the earliest of these that holds a
// certificate. Tests pick entries by index, so a reordered list changes what they place and
// expect.
const char* const kBundles[] = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
    "/etc/ssl/ca-bundle.pem",
    "/etc/ssl/cert.pem",
    "/etc/pki/tls/cacert.pem",
};
// These count only when no bundle gives a certificate. The first is also the parent directory of
// kBundles[0], so placing that bundle creates it, though without any hash-named file in it.
const char* const kDirs[] = {"/etc/ssl/certs", "/etc/pki/tls/certs"};

// A test root with nothing in it, no variable set: only the usual places count.
class TrustStoreTest : public backend::ClientTest {
 protected:
  // The base fixture is set up first, then the route that Fetch asks for; its body is what a test
  // compares to know that the answer came from this server.
  void SetUp() override {
    ClientTest::SetUp();
    backend_.SetRoutes(json::parse(R"([{"path": "/x", "body": "trusted"}])"));
  }

  // The test CA at an absolute host path under a root.
  void PlaceCA(const TempDir& root, const std::string& absolute) {
    // A new root has none of the parent directories, so they are made before the file is written.
    // Directories that are already there are no error, so one root can take several bundles.
    fs::create_directories(fs::path(root.Join(absolute)).parent_path());
    WriteAll(root.Join(absolute), ReadAll(backend_.ca_file()));
  }

  // The test CA under its subject hash in a directory under a root, beside a
  // file that is no certificate.
  void PlaceHashedCA(const TempDir& root, const std::string& dir) {
    // An ASSERT here ends only this helper, not the test that called it; the test goes on without
    // the hashed file and fails at its own checks.
    FILE* f = std::fopen(backend_.ca_file().c_str(), "r");
    ASSERT_NE(f, nullptr);
    X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    ASSERT_NE(cert, nullptr);
    // Eight hex digits, ".0" and the terminator take 11 bytes, so 16 are enough. OpenSSL looks a
    // certificate up in a directory by this name, with the suffix counting up from 0 for subjects
    // that share a hash.
    char name[16];
    std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(cert));
    // PEM_read_X509 hands the certificate to the caller. Only its hash was needed, as the file
    // written below is a plain copy of the CA file.
    X509_free(cert);
    fs::create_directories(root.Join(dir));
    // With this file beside it, the search has to go by hash names and cannot accept or reject a
    // directory by whatever file it meets first.
    WriteAll(root.Join(dir + "/README"), "not a certificate\n");
    WriteAll(root.Join(dir + "/" + name), ReadAll(backend_.ca_file()));
  }

  // Each call builds a new Session, so a test that changes the root or a variable between calls
  // does not go on with a session made under the earlier one.
  Outcome Fetch() {
    Settings settings;
    settings.user_agent = UserAgent();
    return Session(settings).Perform(Request{.url = backend_.url() + "/x"});
  }

  testing::FakeBackend backend_;
  TempDir root_;
  // Members are built in the order they are declared and destroyed in reverse. root_ must
  // therefore stay above this line: its path is read here, and the seam ends before the directory
  // goes.
  os::ScopedTestSeam in_root_{"TOVAK_TEST_ROOT", root_.path()};
  os::ScopedTestSeam no_file_{"SSL_CERT_FILE", ""};
  os::ScopedTestSeam no_dir_{"SSL_CERT_DIR", ""};
};

TEST_F(TrustStoreTest, EachUsualBundleAloneIsFoundAndVerifiesTheServer) {
  for (const char* bundle : kBundles) {
    // A new root for each pass keeps the bundles of earlier passes out, so the one just placed is
    // the only one to be found. The local seam stands in for the fixture's until the pass ends.
    TempDir root;
    os::ScopedTestSeam in_root("TOVAK_TEST_ROOT", root.path());
    PlaceCA(root, bundle);

    auto [places, err] = FindTrustPlaces();
    ASSERT_FALSE(err) << bundle << ": " << err.text();
    EXPECT_EQ(places, (TrustPlaces{root.Join(bundle), {}})) << bundle;
    // Finding the path is only half of it: a complete answer shows that the roots loaded from this
    // bundle verify the server's certificate.
    Outcome out = Fetch();
    ASSERT_TRUE(out.answered()) << bundle << ": " << out.failure.text();
    EXPECT_EQ(out.body, "trusted") << bundle;
  }
}

TEST_F(TrustStoreTest, TheFirstBundleInOrderWins) {
  // The later bundle is written first, so neither the order of creation nor the hashed directory
  // can explain the result: of indexes 4 and 1, index 1 must win.
  PlaceCA(root_, kBundles[4]);
  PlaceCA(root_, kBundles[1]);
  PlaceHashedCA(root_, kDirs[0]);
  auto [places, err] = FindTrustPlaces();
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(places.file, root_.Join(kBundles[1]));
}

TEST_F(TrustStoreTest, WithoutABundleEachHashedDirectoryAloneIsUsed) {
  for (const char* dir : kDirs) {
    TempDir root;
    os::ScopedTestSeam in_root("TOVAK_TEST_ROOT", root.path());
    // Nothing is written at a bundle path, so the search has to get past all the bundles before it
    // reaches this directory.
    PlaceHashedCA(root, dir);
    auto [places, err] = FindTrustPlaces();
    ASSERT_FALSE(err) << dir << ": " << err.text();
    // A directory is reported in the list of directories and leaves the file field empty, the
    // reverse of a bundle.
    EXPECT_EQ(places, (TrustPlaces{"", {root.Join(dir)}})) << dir;
    Outcome out = Fetch();
    ASSERT_TRUE(out.answered()) << dir << ": " << out.failure.text();
  }
}

TEST_F(TrustStoreTest, TheVariablesNameTheRootsAheadOfTheUsualPlaces) {
  PlaceCA(root_, kBundles[0]);
  TempDir elsewhere;
  // This directory lies outside the test root. The expected values below hold its path unchanged,
  // so a place named by a variable is not looked for under the root.
  PlaceHashedCA(elsewhere, "/hashed");
  {
    // The block ends this seam before the other variable is set, so each variable has to win over
    // the bundle in the root by itself.
    os::ScopedTestSeam file("SSL_CERT_FILE", backend_.ca_file());
    EXPECT_EQ(FindTrustPlaces().value, (TrustPlaces{backend_.ca_file(), {}}));
    Outcome out = Fetch();
    ASSERT_TRUE(out.answered()) << out.failure.text();
  }
  {
    os::ScopedTestSeam dir("SSL_CERT_DIR", elsewhere.Join("/hashed"));
    EXPECT_EQ(FindTrustPlaces().value, (TrustPlaces{"", {elsewhere.Join("/hashed")}}));
    Outcome out = Fetch();
    ASSERT_TRUE(out.answered()) << out.failure.text();
  }
}

// A place a variable names that gives no roots is one error naming the
// variable and the place; the bundle in the root is not read instead, and
// nothing is sent.
TEST_F(TrustStoreTest, AVariableNamingNoRootsIsAnErrorNamingIt) {
  // This good bundle would make a fallback succeed, so an error in the cases below proves that
  // there was none.
  PlaceCA(root_, kBundles[0]);
  TempDir elsewhere;
  WriteAll(elsewhere.Join("empty.pem"), "");
  WriteAll(elsewhere.Join("comments.pem"), "# no certificates yet\n");
  fs::create_directories(elsewhere.Join("empty-dir"));
  PlaceHashedCA(elsewhere, "/hashed");
  const std::string prefix = "no root certificates to verify servers with: ";
  struct Case {
    const char* variable;
    std::string value;
    std::string error;  // after the prefix
  };
  // The last case joins a good directory and a missing one with a colon: one bad entry fails the
  // whole list, and the error names that entry alone.
  const Case cases[] = {
      {"SSL_CERT_FILE", elsewhere.Join("missing.pem"),
       "SSL_CERT_FILE names " + elsewhere.Join("missing.pem") + ": no such file or directory"},
      {"SSL_CERT_FILE", elsewhere.Join("empty.pem"),
       "SSL_CERT_FILE names " + elsewhere.Join("empty.pem") + ", which holds no certificate"},
      {"SSL_CERT_FILE", elsewhere.Join("comments.pem"),
       "SSL_CERT_FILE names " + elsewhere.Join("comments.pem") + ", which holds no certificate"},
      {"SSL_CERT_FILE", elsewhere.path(), "SSL_CERT_FILE names " + elsewhere.path() + ", which is not a regular file"},
      {"SSL_CERT_DIR", elsewhere.Join("missing"),
       "SSL_CERT_DIR names " + elsewhere.Join("missing") + ": no such file or directory"},
      {"SSL_CERT_DIR", elsewhere.Join("empty-dir"),
       "SSL_CERT_DIR names " + elsewhere.Join("empty-dir") + ", which holds no certificate named by its subject hash"},
      {"SSL_CERT_DIR", elsewhere.Join("/hashed") + ":" + elsewhere.Join("missing"),
       "SSL_CERT_DIR names " + elsewhere.Join("missing") + ": no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.variable) + "=" + c.value);
    os::ScopedTestSeam named(c.variable, c.value);
    auto [places, err] = FindTrustPlaces();
    EXPECT_EQ(err.text(), prefix + c.error);
    // Taken before the fetch, so that an equal count afterwards shows the failure came before a
    // request reached the server.
    size_t before = backend_.Requests().size();
    Outcome out = Fetch();
    EXPECT_EQ(out.failure.text(), "GET \"" + backend_.url() + "/x\": " + prefix + c.error);
    EXPECT_EQ(backend_.Requests().size(), before);
  }
}

// A bundle without a certificate in it (an interrupted update of the
// distribution's store) is passed over for the next place; when none is
// left the error says which held none.
TEST_F(TrustStoreTest, AnEmptyBundleIsPassedOverForTheNextPlace) {
  WriteAll(root_.Join(kBundles[0]), "");
  PlaceCA(root_, kBundles[1]);
  auto [places, err] = FindTrustPlaces();
  ASSERT_FALSE(err) << err.text();
  // The third field lists the bundles passed over, so the result tells not only what was chosen
  // but also which earlier place held no certificate.
  EXPECT_EQ(places, (TrustPlaces{root_.Join(kBundles[1]), {}, {root_.Join(kBundles[0])}}));
  Outcome out = Fetch();
  ASSERT_TRUE(out.answered()) << out.failure.text();

  // The empty bundle stays, so the search now passes it over, finds no other bundle and goes on to
  // the directories.
  fs::remove(root_.Join(kBundles[1]));
  PlaceHashedCA(root_, kDirs[1]);
  EXPECT_EQ(FindTrustPlaces().value, (TrustPlaces{"", {root_.Join(kDirs[1])}, {root_.Join(kBundles[0])}}));

  // Only the empty bundle is left. Its directory is a usual place too, but holds no hash-named
  // file, so nothing gives a root.
  fs::remove_all(root_.Join(kDirs[1]));
  auto [none, none_err] = FindTrustPlaces();
  EXPECT_NE(none_err.text().find("(" + root_.Join(kBundles[0]) + " holds none)"), std::string::npos) << none_err.text();
}

TEST_F(TrustStoreTest, NoRootsAnywhereIsOneErrorNamingEveryPlaceTried) {
  // A certificate directory without hash names does not count.
  fs::create_directories(root_.Join("/etc/ssl/certs"));
  WriteAll(root_.Join("/etc/ssl/certs/README"), "no certificates here\n");

  auto [places, err] = FindTrustPlaces();
  ASSERT_TRUE(err);
  for (const char* place : kBundles) EXPECT_NE(err.text().find(root_.Join(place)), std::string::npos) << place;
  for (const char* place : kDirs) EXPECT_NE(err.text().find(root_.Join(place)), std::string::npos) << place;
  // The shared store passes the search's error on unchanged, and the fetch below only puts the
  // method and URL before it.
  EXPECT_EQ(SharedTrustStore().error.text(), err.text());

  size_t before = backend_.Requests().size();
  Outcome out = Fetch();
  EXPECT_EQ(out.kind, Outcome::Kind::kFailed);
  EXPECT_EQ(out.failure.text(), "GET \"" + backend_.url() + "/x\": " + err.text());
  EXPECT_EQ(backend_.Requests().size(), before);  // nothing was sent
}

TEST_F(TrustStoreTest, TheStoreIsLoadedOncePerPlace) {
  PlaceCA(root_, kBundles[0]);
  auto [first, err] = SharedTrustStore();
  ASSERT_FALSE(err) << err.text();
  StorePtr second = SharedTrustStore().value;
  // The same pointer means that the second call returned the loaded store and did not read the
  // bundle again.
  EXPECT_EQ(first.get(), second.get());
  // An empty root with the first store still held: an error here shows that a loaded store is not
  // handed out for a different place.
  TempDir other_root;
  os::ScopedTestSeam other("TOVAK_TEST_ROOT", other_root.path());
  EXPECT_TRUE(SharedTrustStore().error);
}

}  // namespace
}  // namespace tovak::net
