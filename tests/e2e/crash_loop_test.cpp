// Crash loop: passes that activate, renew the certificate and rewrite the
// state files, each killed with SIGKILL at a random moment. Afterwards every
// file holds a whole content it was given (never a mix or a truncation), the
// next passes work and no temporary file piles up. TOVAK_CRASH_LOOP_PASSES
// sets the number of passes (20 by default; scripts/crash_loop.sh runs 300).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "e2e/agent_sandbox.h"
#include "os/file_md5.h"
#include "support/fake_backend.h"

namespace tovak::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

const char* const kChannels[] = {"beta", "quality", "production"};

// Byte for byte the text the program is expected to write, key order and missing spaces included,
// because the loop compares whole files with it. A change of the program's state format must be
// repeated here.
std::string StateText(bool enabled, const std::string& channel) {
  return std::string(R"({"MachineID":"m-1","Enabled":)") + (enabled ? "true" : "false") +
         R"(,"Name":"web01","UpdateChannel":")" + channel + "\"}";
}

// What the loop saw, shared by the tests below.
struct LoopResult {
  int passes = 0;
  int killed = 0;
  std::vector<std::string> torn;           // "file: content" of every file not whole
  std::vector<int> final_statuses;
  int final_core_code = -1;
  bool final_enabled = false;
  std::map<std::string, int> leftovers;    // temporary files per directory entry stem
};

class CrashLoop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    result_ = new LoopResult();
    Run(*result_);
  }
  static void TearDownTestSuite() {
    delete result_;
    result_ = nullptr;
  }

  static void Run(LoopResult& out) {
    FakeBackend backend;
    AgentSandbox box;
    auto etc = [&](const std::string& name) { return box.Host("/opt/tovakagent/etc/" + name); };
    box.env["TOVAK_TEST_BACKEND_URL"] = backend.url();
    box.env["TOVAK_TEST_UPDATE_URL"] = backend.url();
    box.env["SSL_CERT_FILE"] = backend.ca_file();
    box.env["PATH"] = SourceDir() + "/testing/fake_tools:" + box.env["PATH"];
    WriteAll(box.Host("/etc/os-release"), "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n");

    MachineCertOptions cert;
    cert.with_chain = true;
    cert.not_before = std::to_string(-100 * 86400);
    backend.MakeMachineCert(etc("agent.pem"), etc("agent.key"), cert);
    WriteAll(etc("agent.ca"), "the chain of the first activation\n");
    box.WriteState(StateText(true, "beta"));
    const std::string first_pem = ReadAll(etc("agent.pem"));
    const std::string ca = ReadAll(backend.ca_file());

    std::set<std::string> states;
    for (bool enabled : {true, false}) {
      for (const char* c : kChannels) states.insert(StateText(enabled, c));
    }
    // Every certificate issued is past half its life, so every enabled pass renews.
    auto routes = [&](const std::string& channel) {
      Json conf = {{"machine_id", "m-1"},     {"corvanta_id", 12345},       {"enabled", true},
                   {"agent_channel", channel}, {"submit_startup_minute", 0}, {"active_modules", Json::array()}};
      std::string md5 = os::HashFileMD5(box.ProgramPath()).value;
      auto issue = [](Json rule) {
        rule.update({{"action", "issue_cert"}, {"not_before", -100 * 86400}});
        return rule;
      };
      backend.SetRoutes(Json::array({
          {{"method", {"HEAD", "GET"}}, {"path_prefix", "/linux/tovakagent/"}, {"body_json", {{"MD5", md5}}}},
          issue({{"path", "/agent/agent/cert_renew/"}, {"require_client_cert", true}}),
          issue({{"path", "/agent/agent/m-1/certs/latest/"}, {"key_file", etc("agent.key")}}),
          {{"path", "/agent/agent/m-1/enabled/"}, {"body_json", {{"enabled", true}}}},
          {{"path", "/agent/agent/conf/"}, {"require_client_cert", true}, {"body_json", conf}},
          {{"method", "POST"}, {"path", "/agent/agent/m-1/log/"}, {"body_json", Json::object()}},
          {{"method", "PUT"}, {"path", "/agent/agent/m-1/startupinfo/linux/"}, {"body_json", Json::object()}},
      }));
    };
    auto issued = [&] {
      std::set<std::string> pems = {first_pem};
      std::istringstream in(fs::exists(backend.dir() + "/issued.jsonl") ? ReadAll(backend.dir() + "/issued.jsonl") : "");
      for (std::string line; std::getline(in, line);) {
        Json a = Json::parse(line);
        pems.insert(a["certificate"].get<std::string>() + "\n" + a["full_ca_chain"].get<std::string>());
      }
      return pems;
    };
    auto check_whole = [&](int pass) {
      auto note = [&](const std::string& file, const std::string& content) {
        out.torn.push_back("pass " + std::to_string(pass) + " " + file + ": [" + content.substr(0, 120) + "]");
      };
      std::set<std::string> pems = issued();
      for (const char* name : {"agent.pem", "agent.pem.old"}) {
        if (!fs::exists(etc(name)) && std::string(name) == "agent.pem.old") continue;
        std::string content = fs::exists(etc(name)) ? ReadAll(etc(name)) : "(missing)";
        if (!pems.contains(content)) note(name, content);
      }
      std::string chain = ReadAll(etc("agent.ca"));
      if (chain != "the chain of the first activation\n" && chain != ca) note("agent.ca", chain);
      std::string state = fs::exists(etc(".machine_state")) ? ReadAll(etc(".machine_state")) : "(missing)";
      if (!states.contains(state)) note(".machine_state", state);
      const std::string startup = etc("startup/.startup_state");
      if (fs::exists(startup)) {
        Json s = Json::parse(ReadAll(startup), nullptr, false);
        if (!s.is_object() || !s.contains("LastStartupSubmit")) note(".startup_state", ReadAll(startup));
      }
    };

    int passes = 20;
    if (const char* n = std::getenv("TOVAK_CRASH_LOOP_PASSES")) passes = std::max(1, std::atoi(n));
    std::mt19937 random(std::random_device{}());

    // One whole pass first: how long a pass takes sets the range of kill moments.
    routes("quality");
    auto start = std::chrono::steady_clock::now();
    bool killed = false;
    RunKilledAfter({box.ProgramPath()}, box.env, 120s, &killed);
    auto whole = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    check_whole(0);

    for (int pass = 1; pass <= passes; ++pass) {
      // Every other pass starts as a machine to activate: agent.pem, agent.ca and the state are written.
      if (pass % 2 == 1) {
        Json state = Json::parse(ReadAll(etc(".machine_state")), nullptr, false);
        std::string channel = state.is_object() ? state.value("UpdateChannel", "beta") : "beta";
        WriteAll(etc(".machine_state.by-test"), StateText(false, channel));
        fs::rename(etc(".machine_state.by-test"), etc(".machine_state"));
      }
      routes(kChannels[1 + pass % 2]);
      std::uniform_int_distribution<long> moment(0, whole.count() * 11 / 10);
      RunKilledAfter({box.ProgramPath()}, box.env, std::chrono::microseconds(moment(random)), &killed);
      out.killed += killed ? 1 : 0;
      check_whole(pass);
    }
    out.passes = passes;

    // The next passes work: an activation or an enabled pass, then an enabled pass that reports.
    for (int i = 0; i < 2; ++i) out.final_statuses.push_back(box.Run({}).status);
    check_whole(passes + 1);
    out.final_enabled = ReadAll(etc(".machine_state")).find("\"Enabled\":true") != std::string::npos;
    for (const auto& r : backend.Requests()) {
      if (r["path"] == "/agent/agent/m-1/log/" && r.contains("body")) {
        out.final_core_code = Json::parse(r["body"].get<std::string>())["submodules"][0]["exit_code"];
      }
    }
    // Temporary files: grouped by the name they stand for.
    for (const std::string dir : {"/opt/tovakagent/etc", "/opt/tovakagent/etc/startup", "/opt/tovakagent/bin"}) {
      if (!fs::exists(box.Host(dir))) continue;
      for (const auto& e : fs::directory_iterator(box.Host(dir))) {
        std::string name = e.path().filename().string();
        auto tmp = name.find(".tmp");
        if (tmp != std::string::npos) out.leftovers[dir + "/" + name.substr(0, tmp)]++;
      }
    }
  }

  static LoopResult* result_;
};

LoopResult* CrashLoop::result_ = nullptr;

TEST_F(CrashLoop, EveryFileStaysWholeAndTheNextPassWorks) {
  const LoopResult& r = *result_;
  std::cout << r.passes << " passes, " << r.killed << " killed;";
  for (const auto& [stem, count] : r.leftovers) std::cout << " " << stem << ".tmp*: " << count;
  std::cout << "\n";
  // Without a single kill the other checks would pass and prove nothing.
  EXPECT_GT(r.killed, 0) << "no pass was killed: the kill moments miss the passes";
  EXPECT_TRUE(r.torn.empty()) << [&] {
    std::string all;
    for (const auto& t : r.torn) all += t + "\n";
    return all;
  }();
  EXPECT_EQ(r.final_statuses, (std::vector<int>{0, 0}));
  EXPECT_TRUE(r.final_enabled);
  EXPECT_EQ(r.final_core_code, 0);
}

// One leftover per name is accepted, as a kill can strike in the middle of a write. Two or more
// mean that they gather from pass to pass.
TEST_F(CrashLoop, NoTemporaryFilePilesUp) {
  for (const auto& [stem, count] : result_->leftovers) {
    EXPECT_LE(count, 1) << count << " temporary files of " << stem << " after " << result_->passes << " killed passes";
  }
}

}  // namespace
}  // namespace tovak::testing
