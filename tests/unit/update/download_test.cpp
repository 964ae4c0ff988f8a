#include "update/download.h"

#include <sys/stat.h>
#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "backend/http_client.h"
#include "base/md5.h"
#include "support/plain_listener.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "unit/backend/client_test_support.h"
#include "unit/update/fresh_root_fixture.h"

namespace tovak::update {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::FileMode;
using testing::ReadAll;
using testing::TempDir;
using testing::WriteAll;

constexpr char kPath[] = "/files/program.bin";

// Bytes of every value, longer than any single read or write piece.
std::string Payload() {
  std::string bytes;
  for (int i = 0; i < 300000; ++i) bytes += static_cast<char>((i * 7 + i / 256) & 0xff);
  return bytes;
}

class DownloadFileTest : public backend::ClientTest {
 protected:
  void SetUp() override {
    backend::ClientTest::SetUp();
    WriteAll(backend_.server.dir() + "/payload.bin", payload_);
  }

  std::string URL() const { return backend_.server.url() + kPath; }

  // Requests of one method received so far.
  size_t Count(const std::string& method) const {
    size_t n = 0;
    for (const auto& r : backend_.server.Requests()) n += r["method"] == method ? 1 : 0;
    return n;
  }

  backend::TrustedBackend backend_;
  const std::string payload_ = Payload();
};

json Route(json methods, json extra = json::object()) {
  json route = {{"method", methods}, {"path", kPath}};
  route.update(extra);
  return route;
}

TEST_F(DownloadFileTest, ProbeAndFetchTable) {
  const json file = {{"body_file", "payload.bin"}};
  const json both = {"HEAD", "GET"};
  std::string url = URL();
  struct Case {
    std::string name;
    json routes;
    std::string failure;  // "" for success
    bool exact;           // false: failure is a prefix
    size_t heads;
    size_t gets;
    std::optional<std::string> content;  // nullopt: no file written
    std::optional<std::uint64_t> max_bytes = std::nullopt;
  } cases[] = {
      {"plain", json::array({Route(both, file)}), "", true, 1, 1, payload_},
      {"get 503 three times",
       json::array({Route("GET", {{"times", 3}, {"status", 503}, {"body", "busy"}}), Route(both, file)}), "", true, 1,
       4, payload_},
      {"get 503 four times",
       json::array({Route("GET", {{"times", 4}, {"status", 503}, {"body", "busy"}}), Route(both, file)}),
       "not-2xx response during GET request to " + url + ": 503 Service Unavailable", true, 1, 4, std::nullopt},
      {"head 405 four times", json::array({Route("HEAD", {{"times", 4}, {"status", 405}}), Route(both, file)}),
       "Not-2xx response during HEAD request to " + url + ": 405 Method Not Allowed", true, 4, 0, std::nullopt},
      {"head 405 three times", json::array({Route("HEAD", {{"times", 3}, {"status", 405}}), Route(both, file)}), "",
       true, 4, 1, payload_},
      {"the answer's own reason phrase", json::array({Route("HEAD", {{"status", 404}, {"reason", "Gone Fishing"}})}),
       "Not-2xx response during HEAD request to " + url + ": 404 Gone Fishing", true, 4, 0, std::nullopt},
      {"head without a length", json::array({Route("HEAD", {{"omit_content_length", true}}), Route("GET", file)}),
       "written bytes mismatch expected file size, download may be corrupted", true, 1, 1, payload_},
      {"body past the length its head declared",
       json::array({Route("HEAD", {{"headers", {{"Content-Length", "12"}}}}), Route("GET", file)}),
       "GET \"" + url + "\": the answer sends more than the 12 bytes its HEAD declared; not kept", true, 1, 1,
       std::nullopt},
      {"head declares more than the limit", json::array({Route(both, file)}),
       "HEAD request to " + url + " declares 300000 bytes, more than the 299999 this file may have; not fetched", true,
       1, 0, std::nullopt, 299999},
      {"body past the limit, head without a length",
       json::array({Route("HEAD", {{"omit_content_length", true}}), Route("GET", file)}),
       "GET \"" + url + "\": the answer sends more than the 299999 bytes this file may have; not kept", true, 1, 1,
       std::nullopt, 299999},
      {"exactly the limit", json::array({Route(both, file)}), "", true, 1, 1, payload_, 300000},
      {"head dropped", json::array({Route("HEAD", {{"action", "drop"}})}), "HEAD \"" + url + "\": ", false, 4, 0,
       std::nullopt},
      {"connection cut in the body", json::array({Route(both, {{"body_file", "payload.bin"}, {"short_body", 100000}})}),
       "GET \"" + url + "\": ", false, 1, 1, payload_.substr(0, 100000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dest;
    backend_.server.SetRoutes(c.routes);
    size_t heads = Count("HEAD");
    size_t gets = Count("GET");

    bool over_limit = false;
    base::Error err = DownloadFile(dest.Join("program.new"), url, c.max_bytes, &over_limit);
    EXPECT_EQ(over_limit, c.failure.find("this file may have") != std::string::npos);

    if (c.failure.empty()) {
      EXPECT_FALSE(err) << err.text();
    } else if (c.exact) {
      EXPECT_EQ(err.text(), c.failure);
    } else {
      EXPECT_TRUE(err.text().starts_with(c.failure)) << err.text();
    }
    EXPECT_EQ(Count("HEAD") - heads, c.heads);
    EXPECT_EQ(Count("GET") - gets, c.gets);
    if (c.content) {
      EXPECT_TRUE(ReadAll(dest.Join("program.new")) == *c.content);
    } else {
      EXPECT_FALSE(fs::exists(dest.Join("program.new")));
    }
  }
}

// A body that is not the file asked for leaves no file behind, not even the
// one an earlier download left: it would be taken for this one.
TEST_F(DownloadFileTest, ABodyPastItsLimitRemovesTheDestination) {
  for (json head : {json{{"headers", {{"Content-Length", "1000"}}}}, json{{"omit_content_length", true}}}) {
    SCOPED_TRACE(head.dump());
    backend_.server.SetRoutes(json::array({Route("HEAD", head), Route("GET", {{"body_file", "payload.bin"}})}));
    TempDir dest;
    WriteAll(dest.Join("program.new"), "an earlier download");
    EXPECT_TRUE(DownloadFile(dest.Join("program.new"), URL(), 200000));
    EXPECT_FALSE(fs::exists(dest.Join("program.new")));
    EXPECT_EQ(std::distance(fs::directory_iterator(dest.path()), fs::directory_iterator()), 0) << "no temporary left";
  }
}

// A compressed copy is inflated on its way to disk and kept only when it is
// exactly the stated bytes and inflates whole within the limit.
TEST_F(DownloadFileTest, CompressedCopyTable) {
  const std::string gz = testing::Gzipped(payload_);
  ASSERT_LT(gz.size(), payload_.size());
  std::string corrupt = gz;
  corrupt[gz.size() / 2] = static_cast<char>(corrupt[gz.size() / 2] ^ 0x55);
  const std::string truncated = gz.substr(0, gz.size() - 100);
  const std::string padded = gz + "more";
  const std::string url = URL() + ".gz";
  struct Case {
    std::string name;
    std::string served;
    CompressedCopy stated;  // empty sha256: the served bytes' own
    std::uint64_t max_inflated;
    std::string failure;  // "" for success; else a part of the failure
    size_t gets;
    int status = 200;
    bool copy_refused = true;  // a failure is of the copy, not the network's
  } cases[] = {
      {"good", gz, {gz.size(), ""}, payload_.size(), "", 1},
      {"inflates to the stated program", gz, {gz.size(), "", base::SHA256Hex(payload_)}, payload_.size(), "", 1},
      {"inflates to another program", gz, {gz.size(), "", std::string(64, 'b')}, payload_.size(),
       "the compressed copy inflates to SHA-256 " + base::SHA256Hex(payload_) + ", not the stated program's " +
           std::string(64, 'b'),
       1},
      {"not served", gz, {gz.size(), ""}, payload_.size(), "503 Service Unavailable", 0, 503, false},
      {"corrupt, as stated", corrupt, {corrupt.size(), ""}, payload_.size(), "the compressed copy: zlib: ", 1},
      {"corrupt, not as stated", corrupt, {gz.size(), base::SHA256Hex(gz)}, payload_.size(),
       "the compressed copy: zlib: ", 1},
      {"other bytes than stated", gz, {gz.size(), base::SHA256Hex(corrupt)}, payload_.size(),
       "the compressed copy's SHA-256 " + base::SHA256Hex(gz) + " differs from the stated " + base::SHA256Hex(corrupt), 1},
      {"inflates past the limit", gz, {gz.size(), ""}, payload_.size() - 1,
       "gzip: inflates to more than " + std::to_string(payload_.size() - 1) + " bytes", 1},
      {"truncated", truncated, {truncated.size(), ""}, payload_.size(), "the compressed copy: gzip: unexpected end", 1},
      {"bytes after the stream", padded, {padded.size(), ""}, payload_.size(), "gzip: bytes after the end of the stream", 1},
      {"larger than stated", gz, {gz.size() - 1, base::SHA256Hex(gz)}, payload_.size(),
       "declares " + std::to_string(gz.size()) + " bytes, more than the " + std::to_string(gz.size() - 1), 0},
      {"smaller than stated", gz, {gz.size() + 1, base::SHA256Hex(gz)}, payload_.size(),
       "the compressed copy has " + std::to_string(gz.size()) + " bytes, not the stated " + std::to_string(gz.size() + 1),
       1},
  };
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    WriteAll(backend_.server.dir() + "/payload.bin.gz", c.served);
    backend_.server.SetRoutes(json::array({{{"method", {"HEAD", "GET"}}, {"path", std::string(kPath) + ".gz"},
                                            {"body_file", "payload.bin.gz"}, {"status", c.status}}}));
    if (c.stated.sha256.empty()) c.stated.sha256 = base::SHA256Hex(c.served);
    TempDir dest;
    WriteAll(dest.Join("program.new"), "an earlier download");
    size_t gets = Count("GET");

    bool not_stated = false;
    base::Error err = DownloadInflated(dest.Join("program.new"), url, c.stated, c.max_inflated, &not_stated);

    EXPECT_EQ(Count("GET") - gets, c.gets);
    EXPECT_EQ(not_stated, !c.failure.empty() && c.copy_refused);
    if (c.failure.empty()) {
      EXPECT_FALSE(err) << err.text();
      EXPECT_TRUE(ReadAll(dest.Join("program.new")) == payload_);
    } else {
      EXPECT_NE(err.text().find(c.failure), std::string::npos) << err.text();
      if (c.gets == 0) {
        EXPECT_EQ(ReadAll(dest.Join("program.new")), "an earlier download") << "refused before the GET: untouched";
      } else {
        EXPECT_EQ(std::distance(fs::directory_iterator(dest.path()), fs::directory_iterator()), 0)
            << "no download, no temporary left";
      }
    }
  }
}

TEST_F(DownloadFileTest, NewFileIsNotExecutableAndAnExistingOneKeepsItsBits) {
  backend_.server.SetRoutes(json::array({Route({"HEAD", "GET"}, {{"body_file", "payload.bin"}})}));
  TempDir dest;
  std::string fresh = dest.Join("fresh");
  ASSERT_FALSE(DownloadFile(fresh, URL()));
  EXPECT_EQ(FileMode(fresh), 0666u & ~testing::CurrentUmask());

  std::string existing = dest.Join("existing");
  WriteAll(existing, payload_ + payload_);
  ::chmod(existing.c_str(), 0751);
  ASSERT_FALSE(DownloadFile(existing, URL()));
  EXPECT_TRUE(ReadAll(existing) == payload_);  // truncated first
  EXPECT_EQ(FileMode(existing), 0751u);

  // Both requests carry the backend clients' User-Agent.
  auto requests = backend_.server.Requests();
  ASSERT_EQ(requests.size(), 4u);
  for (const auto& r : requests) EXPECT_EQ(r["headers"]["User-Agent"], backend::UserAgent());
}

TEST_F(DownloadFileTest, ARedirectToPlainHttpEndsTheDownloadAtOnceAndWritesNothing) {
  testing::PlainListener plain;
  for (json methods : {json("HEAD"), json("GET")}) {
    json routes = json::array({Route(methods, {{"status", 302}, {"headers", {{"Location", plain.url() + kPath}}}})});
    if (methods == "GET") routes.push_back(Route("HEAD", {{"body_file", "payload.bin"}}));
    backend_.server.SetRoutes(routes);
    size_t before = Count(methods.get<std::string>());
    TempDir dest;
    base::Error err = DownloadFile(dest.Join("program"), URL());
    EXPECT_EQ(err.text(), methods.get<std::string>() + " \"" + URL() + "\": redirect to \"" + plain.url() + kPath +
                              "\" refused: only https addresses are followed");
    EXPECT_EQ(Count(methods.get<std::string>()) - before, 1u);
    EXPECT_FALSE(fs::exists(dest.Join("program")));
  }
  EXPECT_FALSE(plain.Connected());
}

TEST_F(DownloadFileTest, FailuresBeforeTheCopyTouchNoFile) {
  backend_.server.SetRoutes(json::array({Route({"HEAD", "GET"}, {{"body_file", "payload.bin"}})}));
  TempDir dest;
  std::string unreachable = dest.Join("missing-dir/program");
  EXPECT_EQ(DownloadFile(unreachable, URL()).text(), "open " + unreachable + ": no such file or directory");

  // A URL that cannot make a request fails before anything is sent.
  size_t sent = backend_.server.Requests().size();
  base::Error err = DownloadFile(dest.Join("x"), "https://[::1/broken");
  EXPECT_TRUE(err.text().starts_with("parse \"https://[::1/broken\": ")) << err.text();
  EXPECT_EQ(backend_.server.Requests().size(), sent);
  EXPECT_FALSE(fs::exists(dest.Join("x")));
}

}  // namespace
}  // namespace tovak::update
