// The log forwarder against the fake module-configuration service, with fake
// td-agent, systemctl and killall first on PATH.
#include "builtin/marvolin_agent/marvolin_agent_module.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "builtin/marvolin_agent/forwarder_log.h"
#include "builtin/marvolin_agent/service_control.h"
#include "builtin/marvolin_agent/update_dir.h"
#include "log/module_logger.h"
#include "modules/sandbox.h"
#include "os/host.h"
#include "os/shell.h"
#include "os/test_seams.h"
#include "support/fake_tools.h"
#include "unit/modules/module_fixture.h"

namespace tovak::builtin::marvolin_agent {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

const records::AgentState kState{.MachineID = "m-1", .Enabled = true, .Name = "web01", .UpdateChannel = "beta"};

// The configurations as the backend sends them: zlib-compressed, then base64.
const std::string kNewText = "<source>\n  @type tail\n  path /var/log/syslog\n</source>\n";
const char kNew[] = "eJyzKc4vLUpOteNSUHAoqSxIVShJzMwBcgoSSzIU9MsSi/Rz8tP1iyuLgRSXjT5MNQD8GBJA";
const char kOther[] = "eJyzyU0sSc5Q0NKy41JQcCipLEhVKC5JyS8t4bLRB0vZcQEAwCMK1Q==";
const std::string kOldText = "<match **>\n  @type null\n</match>\n";
const char kPanic[] = "panic! Check logs on machine";

// The module log is process-wide, as in the program: set up once, under the
// root the test environment chose.
const std::string& ModuleLogPath() {
  static const std::string path = [] {
    EXPECT_FALSE(SetupLog());
    return os::HostPath(std::string(kLogDir) + kLogFile);
  }();
  return path;
}

class MarvolinAgent : public testing::ModuleHostTest {
 protected:
  void SetUp() override {
    ModuleLogPath();
    ModuleHostTest::SetUp();
    fs::create_directories(Host("/tmp"));
    fs::create_directories(Host("/etc/td-agent"));
    testing::WriteAll(Installed(), kOldText);
    tools_.emplace(Host("/fake_tools"), std::map<std::string, std::string>{{"FAKE_TD_AGENT_CALLS", Host("/calls")},
                                                                            {"FAKE_SYSTEMCTL_CALLS", Host("/calls")},
                                                                            {"FAKE_KILLALL_CALLS", Host("/calls")}});
    // A console prompt before an abort reads one line: give it an empty input.
    saved_stdin_ = ::dup(0);
    int null_fd = ::open("/dev/null", O_RDONLY);
    ::dup2(null_fd, 0);
    ::close(null_fd);
  }

  void TearDown() override {
    ::dup2(saved_stdin_, 0);
    ::close(saved_stdin_);
    std::clearerr(stdin);
    std::cin.clear();
    tools_.reset();
    ModuleHostTest::TearDown();
  }

  std::string Installed() const { return Host("/etc/td-agent/td-agent.conf"); }

  // The tools' calls so far, with the update directory's number as <N>; the calls file starts again.
  std::vector<std::string> TakeCalls() const {
    std::string text = testing::ReadAll(Host("/calls"));
    fs::remove(Host("/calls"));
    std::regex update_dir(std::regex_replace(Host("/tmp"), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                          "/marvolin-agent-update[0-9]+/");
    std::vector<std::string> calls;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      calls.push_back(std::regex_replace(line, update_dir, "/tmp/marvolin-agent-update<N>/"));
    }
    return calls;
  }

  std::vector<std::string> TmpEntries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(Host("/tmp"))) names.push_back(e.path().filename());
    return names;
  }

  std::optional<testing::FakeTools> tools_;
  int saved_stdin_ = -1;
};

modules::ModuleResult Sandboxed(bool install, const std::string& url) {
  auto module = std::make_shared<MarvolinAgentModule>();
  auto op = install ? modules::BindModuleInit(module) : modules::BindModuleUninstall(module);
  return modules::RunModuleSandboxed(op, module, {url, kState});
}

// "<level> <msg>" of each line; every line carries the corvanta ID.
std::vector<std::string> Entries(const std::vector<Json>& lines, const std::string& id = "12345") {
  std::vector<std::string> out;
  for (const Json& l : lines) {
    EXPECT_EQ(l["machine_id"], id) << l;
    out.push_back(l["level"].get<std::string>() + " " + l["msg"].get<std::string>());
  }
  return out;
}

struct Row {
  const char* name;
  Json data;                               // the envelope's "data"
  std::optional<std::string> installed;    // the installed configuration before; none: missing
  std::map<std::string, std::string> env;  // how the fake tools answer
  int64_t code;
  std::string error;  // exact; "" for none
  std::vector<std::string> calls;
  std::vector<std::string> entries;      // "<level> <msg>" in the module log
  std::optional<std::string> installed_after;  // none: as before
};

TEST_F(MarvolinAgent, InstallTable) {
  testing::FakeBackend backend;
  InstallMachineCert(backend, "12345");
  const std::string dry_run = "td-agent --dry-run -c /tmp/marvolin-agent-update<N>/td-config-temp.conf";
  const std::string restart = "systemctl restart td-agent", enable = "systemctl enable td-agent",
                    start = "systemctl start td-agent", kill = "killall td-agent";
  const std::string first = "info installation completed, going for first update";
  const std::vector<std::string> started = {"info update completed", "info Starting td-agent service",
                                            "info Start fluentd SVC stdout: ", "info ",
                                            "info All good starting td-agent service"};
  auto then = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::vector<std::string> reloaded = {first, "info New config dryrun result: ", "info Restarting Fluent Service",
                                             "info Cacao"};
  const std::string missing = "open " + Installed() + ": no such file or directory";

  const std::vector<Row> rows = {
      {"changed", {{"tdagentconf", kNew}},
       kOldText,
       {{"FAKE_TD_AGENT_OUTPUT", "configuration OK"},
        {"FAKE_SYSTEMCTL_OUTPUT_ENABLE", "Created symlink"},
        {"FAKE_SYSTEMCTL_OUTPUT_START", "started"}},
       0, "", {dry_run, restart, enable, start},
       {first, "info New config dryrun result: configuration OK", "info Restarting Fluent Service", "info Cacao",
        "info update completed", "info Starting td-agent service", "info Start fluentd SVC stdout: Created symlink",
        "info started", "info All good starting td-agent service"},
       kNewText},
      {"unchanged", {{"tdagentconf", kNew}}, kNewText, {}, 0, "", {enable, start},
       then({first, "info Cacao"}, started), std::nullopt},
      {"klenkconf preferred and only checked", {{"klenkconf", kOther}, {"tdagentconf", kNew}}, kOldText, {}, 0, "",
       {}, {}, std::nullopt},
      {"klenkconf not base64", {{"klenkconf", "!!!!"}, {"tdagentconf", kNew}}, kOldText, {}, 6,
       "Error decoding conf: illegal base64 data at input byte 0", {},
       {"error Error decoding conf: illegal base64 data at input byte 0"}, std::nullopt},
      {"neither member", {{"conf", kNew}}, kOldText, {}, 5, "Error retrieving config from dovelund", {},
       {"error Error retrieving config from dovelund"}, std::nullopt},
      {"installed file missing", {{"tdagentconf", kNew}}, std::nullopt, {}, 1, missing, {},
       {first, "error Cannot create checksum of old config file"}, std::nullopt},
      {"dry run warns on stderr", {{"tdagentconf", kNew}}, kOldText, {{"FAKE_TD_AGENT_STDERR", "[warn] deprecated"}}, 3,
       kPanic, {dry_run},
       {first, "info New config dryrun result: ", "panic Cannot validate new configuration"}, std::nullopt},
      {"dry run rejects", {{"tdagentconf", kNew}}, kOldText, {{"FAKE_TD_AGENT_STATUS", "1"}}, 3, kPanic, {dry_run},
       {first, "info New config dryrun result: ", "error exit status 1", "error Config dryrun failed",
        "panic Cannot validate new configuration"},
       std::nullopt},
      {"restart complaining on stderr is a restart", {{"tdagentconf", kNew}}, kOldText,
       {{"FAKE_SYSTEMCTL_STDERR_RESTART", "Warning: unit file changed"}}, 0, "", {dry_run, restart, enable, start},
       then(reloaded, started), kNewText},
      {"failed restart, kill, restart", {{"tdagentconf", kNew}}, kOldText, {{"FAKE_SYSTEMCTL_STATUS_RESTART", "1 0"}}, 0,
       "", {dry_run, restart, kill, restart, enable, start},
       then({first, "info New config dryrun result: ", "info Restarting Fluent Service",
             "error Restart not succesful! Killing PID", "error Restarting fluentd with new config after kill",
             "error Restarted fluentd with kill", "info Cacao"},
            started),
       kNewText},
      {"failed kill", {{"tdagentconf", kNew}}, kOldText,
       {{"FAKE_SYSTEMCTL_STATUS_RESTART", "1"}, {"FAKE_KILLALL_STATUS", "1"}, {"FAKE_KILLALL_OUTPUT", "hidden"}}, 3,
       kPanic, {dry_run, restart, kill},
       {first, "info New config dryrun result: ", "info Restarting Fluent Service",
        "error Restart not succesful! Killing PID", "error Kill service pid stdout: ", "panic Error killing PID"},
       kNewText},
      {"restart fails after kill", {{"tdagentconf", kNew}}, kOldText, {{"FAKE_SYSTEMCTL_STATUS_RESTART", "1 3"}}, 3,
       kPanic, {dry_run, restart, kill, restart},
       {first, "info New config dryrun result: ", "info Restarting Fluent Service",
        "error Restart not succesful! Killing PID", "error Restarting fluentd with new config after kill",
        "error Service restart stdout: ", "panic Error restarting fluentd even after kill!"},
       kNewText},
      {"enable prints to stderr", {{"tdagentconf", kNew}}, kNewText,
       {{"FAKE_SYSTEMCTL_STDERR_ENABLE", "Synchronizing state of td-agent.service"}}, 3, kPanic, {enable},
       {first, "info Cacao", "info update completed", "info Starting td-agent service", "info Start fluentd SVC stdout: ",
        "error Error setting automatic startup of the td-agent service",
        "panic Shell command 'systemctl enable td-agent' wrote to standard error"},
       std::nullopt},
      {"start fails", {{"tdagentconf", kNew}}, kNewText, {{"FAKE_SYSTEMCTL_STATUS_START", "5"}}, 3, kPanic,
       {enable, start},
       {first, "info Cacao", "info update completed", "info Starting td-agent service", "info Start fluentd SVC stdout: ",
        "info ", "error Error starting td-agent service", "panic exit status 5"},
       std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    backend.SetRoutes(Json::array({{{"path", "/modules/marvolin-agent/"}, {"body_json", {{"data", row.data}}}}}));
    if (row.installed) {
      testing::WriteAll(Installed(), *row.installed);
    } else {
      fs::remove(Installed());
    }
    tools_->Answer(row.env);
    testing::ModuleLogReader module_log(ModuleLogPath());

    auto [err, code] = Sandboxed(true, backend.url() + "/modules/marvolin-agent/");
    EXPECT_EQ(code, row.code);
    EXPECT_EQ(err.text(), row.error);
    EXPECT_EQ(static_cast<bool>(err), !row.error.empty());
    EXPECT_EQ(TakeCalls(), row.calls);
    EXPECT_EQ(Entries(module_log.NewLines()), row.entries);
    std::optional<std::string> want_installed = row.installed_after ? row.installed_after : row.installed;
    EXPECT_EQ(fs::exists(Installed()), want_installed.has_value());
    if (want_installed) {
      EXPECT_EQ(testing::ReadAll(Installed()), *want_installed);
    }
    // The update directory is gone on every way out, aborts included.
    EXPECT_TRUE(TmpEntries().empty());
  }
}

TEST_F(MarvolinAgent, MisshapenAnswersAbortWithoutEntries) {
  testing::FakeBackend backend;
  InstallMachineCert(backend, "12345");
  const std::vector<std::pair<const char*, Json>> answers = {
      {"no data", {{"tdagentconf", kNew}}},
      {"data not an object", {{"data", Json::array({kNew})}}},
      {"tdagentconf null", {{"data", {{"tdagentconf", nullptr}}}}},
      {"tdagentconf a number", {{"data", {{"tdagentconf", 5}}}}},
      {"klenkconf an object beside a good tdagentconf", {{"data", {{"klenkconf", Json::object()}, {"tdagentconf", kNew}}}}},
      {"answer not an object", Json::array({kNew})},
  };
  for (const auto& [name, answer] : answers) {
    SCOPED_TRACE(name);
    backend.SetRoutes(Json::array({{{"path", "/modules/marvolin-agent/"}, {"body_json", answer}}}));
    testing::ModuleLogReader module_log(ModuleLogPath());
    size_t mark = testing::AgentLogRecord::Get().Mark();
    auto [err, code] = Sandboxed(true, backend.url() + "/modules/marvolin-agent/");
    EXPECT_EQ(code, 3);
    EXPECT_EQ(err.text(), kPanic);
    EXPECT_TRUE(testing::AgentLogRecord::Get().WaitFor(mark, [](const testing::LoggedEntry& e) {
      return e.module == "marvolin-agent" && e.message.starts_with("Panic detected in submodule marvolin-agent. ");
    }));
    EXPECT_TRUE(module_log.NewLines().empty());
    EXPECT_TRUE(TakeCalls().empty());
    EXPECT_EQ(testing::ReadAll(Installed()), kOldText);
  }
}

TEST_F(MarvolinAgent, FetchFailuresAndEmptyConfiguration) {
  testing::FakeBackend backend;
  InstallMachineCert(backend, "12345");
  struct FetchCase {
    const char* name;
    Json route;
    int64_t code;
    std::string error_prefix;
  };
  const FetchCase cases[] = {
      {"rejected", {{"status", 404}, {"body", "nope"}}, 5,
       "Error retrieving config from dovelund: Received a not valid return code from agent module configuration "
       "service: "},
      // Decoding gives no bytes, and no bytes are no zlib stream.
      {"empty text", {{"body_json", {{"data", {{"tdagentconf", ""}}}}}}, 6, "Error decompress conf: "},
      {"not zlib", {{"body_json", {{"data", {{"tdagentconf", "aGVsbG8="}}}}}}, 6, "Error decompress conf: "},
  };
  for (const FetchCase& c : cases) {
    SCOPED_TRACE(c.name);
    Json route = c.route;
    route["path"] = "/modules/marvolin-agent/";
    backend.SetRoutes(Json::array({route}));
    testing::ModuleLogReader module_log(ModuleLogPath());
    auto [err, code] = Sandboxed(true, backend.url() + "/modules/marvolin-agent/");
    EXPECT_EQ(code, c.code);
    EXPECT_TRUE(err.text().starts_with(c.error_prefix)) << err.text();
    EXPECT_GT(err.text().size(), c.error_prefix.size()) << "the cause follows the prefix";
    EXPECT_EQ(Entries(module_log.NewLines()), std::vector<std::string>{"error " + err.text()});
    EXPECT_TRUE(TakeCalls().empty());
  }
}

TEST_F(MarvolinAgent, UnreadableCorvantaIDStopsBothOperationsBeforeAnyRequest) {
  testing::FakeBackend backend;
  TrustBackend(backend);  // no agent.pem
  for (bool install : {true, false}) {
    SCOPED_TRACE(install ? "install" : "uninstall");
    testing::ModuleLogReader module_log(ModuleLogPath());
    auto [err, code] = Sandboxed(install, backend.url() + "/modules/marvolin-agent/");
    EXPECT_EQ(code, 4);
    EXPECT_TRUE(err.text().starts_with("Error retrieving CorvantaID from certificate: ")) << err.text();
    EXPECT_EQ(Entries(module_log.NewLines(), ""), std::vector<std::string>{"error " + err.text()});
  }
  EXPECT_TRUE(backend.Requests().empty());
}

TEST_F(MarvolinAgent, UninstallLeavesTheHostAlone) {
  testing::FakeBackend backend;
  InstallMachineCert(backend, "12345");
  testing::ModuleLogReader module_log(ModuleLogPath());
  auto [err, code] = Sandboxed(false, "");
  EXPECT_FALSE(err);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(Entries(module_log.NewLines()), std::vector<std::string>{"info Klenk ModuleUninstall called"});
  EXPECT_TRUE(backend.Requests().empty());
  EXPECT_TRUE(TakeCalls().empty());
  EXPECT_EQ(testing::ReadAll(Installed()), kOldText);
}

TEST_F(MarvolinAgent, UncreatableUpdateDirectoryEndsWithItsError) {
  testing::FakeBackend backend;
  InstallMachineCert(backend, "12345");
  backend.SetRoutes(Json::array({{{"path", "/modules/marvolin-agent/"}, {"body_json", {{"data", {{"tdagentconf", kNew}}}}}}}));
  fs::remove(Host("/tmp"));
  testing::ModuleLogReader module_log(ModuleLogPath());
  auto [err, code] = Sandboxed(true, backend.url() + "/modules/marvolin-agent/");
  EXPECT_EQ(code, 1);
  EXPECT_TRUE(std::regex_match(err.text(), std::regex("mkdir .*/tmp/marvolin-agent-update[0-9]+: no such file or directory")))
      << err.text();
  EXPECT_EQ(Entries(module_log.NewLines()),
            (std::vector<std::string>{"info installation completed, going for first update",
                                      "error cannot create update temp dir"}));
  EXPECT_TRUE(TakeCalls().empty());
}

TEST_F(MarvolinAgent, UpdateDirectoryIsFreshPrivateAndRemoved) {
  fs::create_directories(Host("/tmp/marvolin-agent-update7"));
  testing::WriteAll(Host("/tmp/marvolin-agent-update7/planted"), "not ours");
  std::vector<uint32_t> numbers = {7, 7, 42};
  size_t next = 0;
  auto [dir, err] = UpdateDir::Create("12345", [&] { return base::Result<uint32_t>(numbers[next++]); });
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(next, 3u);
  EXPECT_EQ(dir->path(), Host("/tmp/marvolin-agent-update42"));
  EXPECT_EQ(testing::FileMode(dir->path()), 0700u);
  testing::WriteAll(dir->path() + "/td-config-temp.conf", "x");
  dir.reset();
  EXPECT_FALSE(fs::exists(Host("/tmp/marvolin-agent-update42")));
  EXPECT_EQ(testing::ReadAll(Host("/tmp/marvolin-agent-update7/planted")), "not ours");
}

// Removes a directory outside the test root at the end of the scope.
struct RemovedAtEnd {
  std::string path;
  ~RemovedAtEnd() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

TEST_F(MarvolinAgent, ConfigurationCrossesFileSystemsInOneReplacement) {
  // /tmp on a file system of its own, as on hosts where it is a tmpfs.
  struct stat shm_st {}, root_st {};
  if (::stat("/dev/shm", &shm_st) != 0 || ::stat(Host("/etc/td-agent").c_str(), &root_st) != 0 ||
      shm_st.st_dev == root_st.st_dev) {
    GTEST_SKIP() << "no second file system at /dev/shm";
  }
  RemovedAtEnd elsewhere{"/dev/shm/" + fs::path(Host("")).parent_path().filename().string() + "-tmp"};
  fs::create_directories(elsewhere.path);
  fs::remove(Host("/tmp"));
  fs::create_directory_symlink(elsewhere.path, Host("/tmp"));

  testing::FakeBackend backend;
  InstallMachineCert(backend, "12345");
  backend.SetRoutes(Json::array({{{"path", "/modules/marvolin-agent/"}, {"body_json", {{"data", {{"tdagentconf", kNew}}}}}}}));
  auto [err, code] = Sandboxed(true, backend.url() + "/modules/marvolin-agent/");
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(testing::ReadAll(Installed()), kNewText);
  EXPECT_EQ(testing::FileMode(Installed()) & 0644u, 0644u);
  EXPECT_TRUE(fs::is_empty(elsewhere.path));
  // Only the configuration itself: no temporary file left beside it.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(Host("/etc/td-agent"))) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"td-agent.conf"});
  EXPECT_EQ(TakeCalls(), (std::vector<std::string>{"td-agent --dry-run -c /tmp/marvolin-agent-update<N>/td-config-temp.conf",
                                                    "systemctl restart td-agent", "systemctl enable td-agent",
                                                    "systemctl start td-agent"}));
}

// A collector running as its own user reads its configuration through the
// group: the new file takes the installed one's owner, group and mode, moved
// by rename or copied across file systems.
TEST_F(MarvolinAgent, NewConfigurationTakesTheInstalledOnesOwnerGroupAndMode) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the configuration a group";
  constexpr gid_t kCollectorGroup = 65534;
  for (bool cross : {false, true}) {
    SCOPED_TRACE(cross ? "copied across file systems" : "renamed");
    RemovedAtEnd elsewhere{"/dev/shm/" + fs::path(Host("")).parent_path().filename().string() + "-tmp"};
    if (cross) {
      struct stat shm_st {}, root_st {};
      if (::stat("/dev/shm", &shm_st) != 0 || ::stat(Host("/etc/td-agent").c_str(), &root_st) != 0 ||
          shm_st.st_dev == root_st.st_dev) {
        continue;
      }
      fs::create_directories(elsewhere.path);
      fs::remove(Host("/tmp"));
      fs::create_directory_symlink(elsewhere.path, Host("/tmp"));
    }
    testing::WriteAll(Installed(), kOldText);
    ASSERT_EQ(::chown(Installed().c_str(), 0, kCollectorGroup), 0);
    ASSERT_EQ(::chmod(Installed().c_str(), 0640), 0);
    testing::FakeBackend backend;
    InstallMachineCert(backend, "12345");
    backend.SetRoutes(Json::array({{{"path", "/modules/marvolin-agent/"}, {"body_json", {{"data", {{"tdagentconf", kNew}}}}}}}));

    auto [err, code] = Sandboxed(true, backend.url() + "/modules/marvolin-agent/");

    EXPECT_FALSE(err) << err.text();
    EXPECT_EQ(code, 0);
    EXPECT_EQ(testing::ReadAll(Installed()), kNewText);
    struct stat st {};
    ASSERT_EQ(::stat(Installed().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, kCollectorGroup);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    TakeCalls();
  }
}

TEST_F(MarvolinAgent, OtherMoveFailuresAbortWithoutCopying) {
  testing::ModuleLogReader module_log(ModuleLogPath());
  std::string gone = Host("/tmp/never-written.conf");
  EXPECT_THROW(TestAndReload(gone, "12345"), log::PanicEntry);
  EXPECT_EQ(Entries(module_log.NewLines()),
            (std::vector<std::string>{"info New config dryrun result: ",
                                      "error rename " + gone + " " + Installed() + ": no such file or directory",
                                      "panic Cannot update local config"}));
  EXPECT_EQ(testing::ReadAll(Installed()), kOldText);
  EXPECT_EQ(TakeCalls(), std::vector<std::string>{"td-agent --dry-run -c " + gone});
}

TEST_F(MarvolinAgent, LogLevelsWithoutEntryWriteNothingAndPanicAborts) {
  testing::ModuleLogReader module_log(ModuleLogPath());
  for (unsigned level : {1u, 5u, 6u}) Log(level, "quiet", "12345", true);
  EXPECT_TRUE(module_log.NewLines().empty());
  EXPECT_THROW(Log(0, "down", "12345", false), log::PanicEntry);
  auto lines = module_log.NewLines();
  EXPECT_EQ(Entries(lines), std::vector<std::string>{"panic down"});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0]["calling_file"].get<std::string>().find("marvolin_agent_test.cpp:"), std::string::npos);
}

}  // namespace
}  // namespace tovak::builtin::marvolin_agent
