#include "update/download.h"

#include <filesystem>
#include <optional>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "backend/http_client.h"
#include "support/plain_listener.h"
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
      {"head length differs",
       json::array({Route("HEAD", {{"headers", {{"Content-Length", "12"}}}}), Route("GET", file)}),
       "written bytes mismatch expected file size, download may be corrupted", true, 1, 1, payload_},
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

    base::Error err = DownloadFile(dest.Join("program.new"), url);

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
