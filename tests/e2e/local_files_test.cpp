// Local files that are not what they claim, through the real program: a FIFO
// in place of a file the pass reads or appends to, a link to an endless
// device, a directory, a huge sparse file. Each pass ends (the runner kills a
// hanging one, which fails the case) with a text naming the path and what was
// found.
#include <sys/stat.h>
#include <unistd.h>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "e2e/agent_sandbox.h"
#include "support/fake_backend.h"

namespace tovak::testing {
namespace local_files {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr char kBase[] = "/linux/tovakagent/beta/tovakagent-updater.bin";

enum class Kind { kFifo, kZeroLink, kDirectory, kSparse };

const char* Name(Kind kind) {
  switch (kind) {
    case Kind::kFifo: return "FIFO";
    case Kind::kZeroLink: return "link to /dev/zero";
    case Kind::kDirectory: return "directory";
    case Kind::kSparse: return "2 GiB sparse file";
  }
  return "";
}

// The failure text each kind gives for a path.
std::string Found(Kind kind, const std::string& path) {
  switch (kind) {
    case Kind::kFifo: return path + ": is a FIFO, not a regular file";
    case Kind::kZeroLink: return path + ": is a character device, not a regular file";
    case Kind::kDirectory: return path + ": is a directory, not a regular file";
    case Kind::kSparse: return "read " + path + ": larger than 1048576 bytes";
  }
  return "";
}

void Plant(Kind kind, const std::string& path) {
  fs::create_directories(fs::path(path).parent_path());
  fs::remove(path);
  switch (kind) {
    case Kind::kFifo: ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); break;
    case Kind::kZeroLink: fs::create_symlink("/dev/zero", path); break;
    case Kind::kDirectory: fs::create_directory(path); break;
    case Kind::kSparse:
      WriteAll(path, "{");
      fs::resize_file(path, 2ull << 30);
      break;
  }
}

// An enabled machine with its certificate, a startup state, a published
// program that differs from the installed one, and a backend that answers
// every call of the pass.
class LocalFiles : public ::testing::Test {
 protected:
  void Prepare(AgentSandbox& box) const {
    box.env["TOVAK_TEST_BACKEND_URL"] = backend_.url();
    box.env["TOVAK_TEST_UPDATE_URL"] = backend_.url();
    box.env["SSL_CERT_FILE"] = backend_.ca_file();
    box.WriteState(R"({"MachineID":"m-1","Enabled":true,"Name":"web01","UpdateChannel":"beta"})");
    MachineCertOptions cert;
    cert.with_chain = true;
    backend_.MakeMachineCert(box.Host("/opt/tovakagent/etc/agent.pem"), box.Host("/opt/tovakagent/etc/agent.key"),
                             cert);
    fs::create_directories(box.Host("/opt/tovakagent/etc/startup"));
    WriteAll(box.Host("/opt/tovakagent/etc/startup/.startup_state"), R"({"LastStartupSubmit":0})");
  }

  void SetUp() override {
    WriteAll(backend_.dir() + "/published.bin", "new program");
    Json conf = {{"machine_id", "m-1"},     {"corvanta_id", 12345},       {"enabled", true},
                 {"agent_channel", "beta"}, {"submit_startup_minute", 0}, {"active_modules", Json::array()}};
    backend_.SetRoutes(Json::array({
        {{"method", {"HEAD", "GET"}},
         {"path", std::string(kBase) + ".md5"},
         {"body_json", {{"FileName", "tovakagent-updater.bin"}, {"MD5", "0123456789abcdef0123456789abcdef"}}}},
        {{"method", {"HEAD", "GET"}}, {"path", kBase}, {"body_file", "published.bin"}},
        {{"path", "/agent/agent/conf/"}, {"body_json", conf}},
        {{"method", "POST"}, {"path", "/agent/agent/m-1/log/"}},
        {{"method", "PUT"}, {"path_prefix", "/agent/agent/m-1/startupinfo/"}},
    }));
  }

  FakeBackend backend_;
};

TEST_F(LocalFiles, FileThatIsNotWhatItClaimsEndsThePassWithATextNamingIt) {
  struct Case {
    const char* file;  // under /opt/tovakagent
    std::vector<Kind> kinds;
    int status;  // 2: no state to run with; 1: no client certificate; 0: the pass goes on
  };
  const std::vector<Kind> all = {Kind::kFifo, Kind::kZeroLink, Kind::kDirectory, Kind::kSparse};
  // Written files are not read: a huge one is simply replaced or rotated.
  const std::vector<Kind> written = {Kind::kFifo, Kind::kZeroLink, Kind::kDirectory};
  const Case cases[] = {
      {"etc/.machine_state", all, 2},
      {"etc/agent.pem", all, 1},
      {"etc/agent.key", all, 1},
      {"etc/startup/.startup_state", all, 0},
      {"log/tovakagent-updater.bin.log", written, 0},
      {"bin/tovakagent-updater.bin.md5", {Kind::kFifo, Kind::kDirectory}, 0},
      {"bin/tovakagent-updater.bin.new", {Kind::kFifo, Kind::kDirectory}, 0},
  };
  for (const Case& c : cases) {
    for (Kind kind : c.kinds) {
      SCOPED_TRACE(std::string(c.file) + " as " + Name(kind));
      AgentSandbox box;
      Prepare(box);
      const std::string path = box.Host(std::string("/opt/tovakagent/") + c.file);
      Plant(kind, path);
      ProcessResult r = box.Run({});
      EXPECT_EQ(r.status, c.status) << "(137: killed, the pass hung)";
      std::string told = r.err;
      if (fs::is_regular_file(box.LogPath())) told += ReadAll(box.LogPath());
      EXPECT_NE(told.find(Found(kind, path)), std::string::npos) << "status " << r.status << "\n" << told;
      // What was there is left as it was: nothing is written through it or moved aside.
      EXPECT_EQ(fs::symlink_status(path).type(), kind == Kind::kFifo        ? fs::file_type::fifo
                                                 : kind == Kind::kZeroLink  ? fs::file_type::symlink
                                                 : kind == Kind::kDirectory ? fs::file_type::directory
                                                                            : fs::file_type::regular);
    }
  }
}

}  // namespace local_files
}  // namespace tovak::testing
