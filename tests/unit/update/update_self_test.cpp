#include "update/update_self.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include <gtest/gtest.h>

#include "base/json.h"
#include "os/file_md5.h"
#include "unit/update/fresh_root_fixture.h"

namespace tovak::update {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ReadAll;
using testing::WriteAll;

constexpr char kInstalled[] = "the installed program\n";
constexpr char kPublished[] = "the newest program, a bit longer\n";

class UpdateSelfTest : public testing::FreshRootTest {
 protected:
  void SetUp() override {
    FreshRootTest::SetUp();
    update_url_.emplace("TOVAK_TEST_UPDATE_URL", backend_.server.url());
    WriteAll(backend_.server.dir() + "/published.bin", kPublished);
  }

  // Serves a checksum file and the published program for a channel.
  void Serve(const std::string& channel, const json& checksum_route) {
    std::string base = "/linux/tovakagent/" + channel + "/tovakagent-updater.bin";
    json md5 = checksum_route;
    md5["method"] = {"HEAD", "GET"};
    md5["path"] = base + ".md5";
    backend_.server.SetRoutes(
        json::array({md5, {{"method", {"HEAD", "GET"}}, {"path", base}, {"body_file", "published.bin"}}}));
  }

  std::vector<std::string> RequestedPaths() const {
    std::vector<std::string> paths;
    for (const auto& r : backend_.server.Requests())
      paths.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>());
    return paths;
  }

  backend::TrustedBackend backend_;
  std::optional<os::ScopedTestSeam> update_url_;
};

std::string Upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

TEST_F(UpdateSelfTest, ChecksumTable) {
  WriteAll(ProgramPath(), kInstalled);
  const std::string local = os::HashFileMD5(ProgramPath()).value;
  ASSERT_EQ(local.size(), 32u);
  struct Case {
    std::string name;
    json checksum_route;
    bool program_installed;
    bool downloads;
  } cases[] = {
      {"equal", {{"body_json", {{"FileName", "tovakagent-updater.bin"}, {"MD5", local}}}}, true, false},
      {"different", {{"body_json", {{"MD5", "0123456789abcdef0123456789abcdef"}}}}, true, true},
      {"upper-case digits never match", {{"body_json", {{"md5", Upper(local)}}}}, true, true},
      {"no MD5 key", {{"body_json", {{"FileName", "x"}}}}, true, true},
      {"no MD5 key and no program", {{"body_json", json::object()}}, false, false},
      {"no program", {{"body_json", {{"MD5", local}}}}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(NewProgramPath());
    if (c.program_installed) {
      WriteAll(ProgramPath(), kInstalled);
    } else {
      fs::remove(ProgramPath());
    }
    Serve("beta", c.checksum_route);
    size_t sent = backend_.server.Requests().size();

    base::Error err = UpdateSelf(records::AgentState{"m-1", false, "", "beta"});

    EXPECT_FALSE(err) << err.text();
    EXPECT_EQ(ReadAll(ChecksumPath()), json(c.checksum_route["body_json"]).dump());
    EXPECT_EQ(fs::exists(NewProgramPath()), c.downloads);
    if (c.downloads) {
      EXPECT_EQ(ReadAll(NewProgramPath()), kPublished);
    }
    if (c.program_installed) {
      EXPECT_EQ(ReadAll(ProgramPath()), kInstalled);
    }
    EXPECT_EQ(backend_.server.Requests().size() - sent, c.downloads ? 4u : 2u);
    EXPECT_EQ(NewLogMessages(),
              c.downloads ? std::vector<std::string>{"Found new agent version!!"} : std::vector<std::string>{});
  }
}

TEST_F(UpdateSelfTest, ChannelChoosesBothURLs) {
  for (const auto& [state_channel, url_channel] :
       {std::pair<std::string, std::string>{"quality", "quality"}, {"production", "production"}, {"", "beta"}}) {
    Serve(url_channel, {{"body_json", {{"MD5", "ffffffffffffffffffffffffffffffff"}}}});
    size_t sent = backend_.server.Requests().size();
    EXPECT_FALSE(UpdateSelf(records::AgentState{"m-1", true, "", state_channel}));
    auto paths = RequestedPaths();
    std::string base = "/linux/tovakagent/" + url_channel + "/tovakagent-updater.bin";
    EXPECT_EQ(
        std::vector<std::string>(paths.begin() + static_cast<std::ptrdiff_t>(sent), paths.end()),
        (std::vector<std::string>{"HEAD " + base + ".md5", "GET " + base + ".md5", "HEAD " + base, "GET " + base}));
  }
}

TEST_F(UpdateSelfTest, FailuresStopTheCheck) {
  WriteAll(ProgramPath(), kInstalled);
  std::string checksum_url = backend_.server.url() + "/linux/tovakagent/beta/tovakagent-updater.bin.md5";
  std::string program_url = backend_.server.url() + "/linux/tovakagent/beta/tovakagent-updater.bin";
  struct Case {
    std::string name;
    json routes;
    std::string failure;
  } cases[] = {
      {"checksum file not JSON",
       json::array({{{"method", {"HEAD", "GET"}}, {"path_regex", ".*\\.md5"}, {"body", "<html>moved</html>"}}}),
       base::json::Parse("<html>moved</html>").error.text()},
      {"checksum file missing", json::array(),
       "Not-2xx response during HEAD request to " + checksum_url + ": 404 Not Found"},
      {"program missing",
       json::array({{{"method", {"HEAD", "GET"}}, {"path_regex", ".*\\.md5"}, {"body_json", {{"MD5", "0"}}}},
                    {{"method", "HEAD"}, {"path_regex", ".*\\.bin"}},
                    {{"method", "GET"}, {"path_regex", ".*\\.bin"}, {"status", 503}}}),
       "not-2xx response during GET request to " + program_url + ": 503 Service Unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    backend_.server.SetRoutes(c.routes);
    base::Error err = UpdateSelf(records::AgentState{"m-1", true, "", "beta"});
    EXPECT_TRUE(err);
    EXPECT_EQ(err.text(), c.failure);
    EXPECT_FALSE(fs::exists(NewProgramPath()));
    EXPECT_EQ(ReadAll(ProgramPath()), kInstalled);
  }
}

}  // namespace
}  // namespace tovak::update
