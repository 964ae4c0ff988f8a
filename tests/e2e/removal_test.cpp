// Full removal through the real program: a machine the backend disables
// uninstalls every module, tells error tracking, removes its units and its
// installation directory and exits 0. systemctl is a fake on PATH. And the
// package's purge, which follows the same rules.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/agent_sandbox.h"
#include "os/file_md5.h"
#include "support/fake_backend.h"
#include "support/process.h"

namespace tovak::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// The tests run the real program in an AgentSandbox against a FakeBackend, which answers its
// requests and also receives its error-tracking events. Disable writes the stored machine state
// and the backend's answers, so it comes before Run. What happened is then read from three places:
// the files left in the sandbox, the call log of the fake systemctl, and the requests the backend
// recorded. Those requests add up over the runs of one test, so a second run is judged by totals.
constexpr char kServiceUnit[] = "/usr/lib/systemd/system/tovak-agent-updater.service";
constexpr char kTimerUnit[] = "/usr/lib/systemd/system/tovak-agent-updater.timer";
// Carries the machine id that Disable writes to the state. The same text is what the fake
// systemctl waits for and what SelfDestructionEvents looks for, so a changed id or wording must be
// changed here too.
constexpr char kEvent[] = "Self destruction start on machine m-1";

class Removal : public ::testing::Test {
 protected:
  Removal() {
    // The fake tools go in front, so a lookup of systemctl finds the fake before a real one; the
    // other commands still resolve through the old PATH.
    box_.env["PATH"] = SourceDir() + "/testing/fake_tools:" + box_.env["PATH"];
    box_.env["FAKE_SYSTEMCTL_CALLS"] = Calls();
    box_.env["TOVAK_TEST_BACKEND_URL"] = backend_.url();
    box_.env["TOVAK_TEST_UPDATE_URL"] = backend_.url();
    box_.env["SSL_CERT_FILE"] = backend_.ca_file();
    // The fake backend is the error-tracking sink too; real limits, so the
    // 3 s flush is not shortened below a local delivery.
    box_.env["TOVAK_TEST_ENVIRONMENT"] = "BETA";
    // A Sentry client turns project 1 of this DSN into POSTs below /api/1/, which is why
    // SelfDestructionEvents counts POSTs starting with /api/.
    box_.env["TOVAK_TEST_SENTRY_DSN"] =
        "https://0123456789abcdef0123456789abcdef@127.0.0.1:" + std::to_string(backend_.port()) + "/1";
    box_.env["TOVAK_TEST_TIME_SCALE"] = "1";
    fs::create_directories(box_.Host("/usr/lib/systemd/system"));
    // Both units exist from the start; a test that needs one missing removes it itself.
    WriteAll(box_.Host(kServiceUnit), "[Service]\n");
    WriteAll(box_.Host(kTimerUnit), "[Timer]\n");
    MachineCertOptions cert;
    cert.with_chain = true;
    backend_.MakeMachineCert(box_.Host("/opt/tovakagent/etc/agent.pem"), box_.Host("/opt/tovakagent/etc/agent.key"),
                             cert);
  }

  std::string Calls() const { return box_.Host("/systemctl-calls"); }

  std::vector<std::string> SystemctlCalls() const {
    std::vector<std::string> lines;
    std::istringstream in(ReadAll(Calls()));
    // Keeps the order of the calls. An empty log gives an empty list, because the first getline
    // already fails.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // An inactive machine whose enablement check answers false, or an enabled
  // one whose configuration says disabled for conf_machine_id.
  void Disable(bool enabled_machine, const std::string& conf_machine_id = "m-1") {
    box_.WriteState(std::string(R"({"MachineID":"m-1","Enabled":)") + (enabled_machine ? "true" : "false") +
                    R"(,"Name":"web01","UpdateChannel":"beta"})");
    std::string md5 = os::HashFileMD5(box_.ProgramPath()).value;
    Json conf = {{"machine_id", conf_machine_id}, {"corvanta_id", 12345},      {"enabled", false},
                 {"agent_channel", "beta"},       {"submit_startup_minute", 0}, {"active_modules", Json::array()}};
    backend_.SetRoutes(Json::array({
        {{"method", {"HEAD", "GET"}}, {"path_regex", ".*\\.md5"}, {"body_json", {{"MD5", md5}}}},
        {{"path", "/agent/agent/m-1/enabled/"}, {"body_json", {{"enabled", false}}}},
        {{"path", "/agent/agent/conf/"}, {"body_json", conf}},
        {{"method", "POST"}, {"path", "/agent/agent/m-1/log/"}},
        {{"method", "PUT"}, {"path_prefix", "/agent/agent/m-1/startupinfo/"}},
    }));
  }

  size_t Count(const std::string& method, const std::string& path_prefix, const std::string& body_part = "") const {
    size_t n = 0;
    for (const auto& r : backend_.Requests()) {
      // An empty body_part matches any body, since find returns 0 for it. A request recorded
      // without a body counts as an empty one, so it can never match kEvent.
      if (r["method"] == method && r["path"].get<std::string>().starts_with(path_prefix) &&
          r.value("body", "").find(body_part) != std::string::npos) {
        ++n;
      }
    }
    return n;
  }
  // Filtering on the text keeps other events sent to the same sink out of the count.
  size_t SelfDestructionEvents() const { return Count("POST", "/api/", kEvent); }
  size_t Reports() const { return Count("POST", "/agent/agent/m-1/log/"); }

  FakeBackend backend_;
  AgentSandbox box_;
};

// The result follows the order of the log, not of wanted, and a message logged twice appears
// twice. Comparing it with a full list therefore checks order, repetition and absence at once.
std::vector<std::string> Matching(const std::vector<std::string>& messages, const std::vector<std::string>& wanted) {
  std::vector<std::string> out;
  for (const auto& m : messages) {
    for (const auto& w : wanted) {
      if (m == w) out.push_back(m);
    }
  }
  return out;
}

TEST_F(Removal, DisabledMachineRemovesItselfAfterTellingErrorTracking) {
  Disable(false);
  // Every systemctl call first waits for the event at the sink: it must have
  // been handed over before anything is deleted.
  box_.env["FAKE_SYSTEMCTL_AWAIT_FILE"] = backend_.dir() + "/requests.jsonl";
  box_.env["FAKE_SYSTEMCTL_AWAIT_TEXT"] = kEvent;
  // dpkg's purge is left behind, outside the pass's service.
  box_.env["FAKE_SYSTEMD_RUN_CALLS"] = box_.Host("/systemd-run-calls");
  ProcessResult r = box_.Run({});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(SystemctlCalls(), (std::vector<std::string>{
                                  "systemctl disable tovak-agent-updater.timer [awaited text seen]",
                                  "systemctl daemon-reload [awaited text seen]",
                                  "systemctl reset-failed [awaited text seen]",
                              }));
  EXPECT_EQ(ReadAll(box_.Host("/systemd-run-calls")),
            "systemd-run --quiet --no-block --collect --unit=tovakagent-updater-purge --on-active=30 /bin/sh -c "
            "dpkg-query --status tovakagent-updater >/dev/null 2>&1 || exit 0; exec dpkg --purge tovakagent-updater\n");
  EXPECT_FALSE(fs::exists(box_.Host(kServiceUnit)));
  EXPECT_FALSE(fs::exists(box_.Host(kTimerUnit)));
  EXPECT_FALSE(fs::exists(box_.Host("/opt/tovakagent")));
  EXPECT_EQ(SelfDestructionEvents(), 1u);
  EXPECT_EQ(Reports(), 0u);
}

// The "msg" values of the JSON lines the agent echoed to standard output
// (its log file goes with the installation).
std::vector<std::string> EchoedMessages(const std::string& out) {
  std::vector<std::string> messages;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    size_t brace = line.find('{');
    if (brace == std::string::npos) continue;
    Json j = Json::parse(line.substr(brace), nullptr, false);
    if (j.is_object() && j.contains("msg")) messages.push_back(j["msg"].get<std::string>());
  }
  return messages;
}

// A unit file that is already gone counts as deleted, with a warning: the
// other one, the reload and the installation directory still go, so a
// decommissioned machine keeps neither key nor state.
TEST_F(Removal, AMissingUnitFileCountsAsDeletedAndTheRemovalGoesOn) {
  for (const char* missing : {kServiceUnit, kTimerUnit}) {
    SCOPED_TRACE(missing);
    fs::create_directories(box_.Host("/opt/tovakagent/bin"));
    fs::create_directories(box_.Host("/opt/tovakagent/etc"));
    if (!fs::exists(box_.ProgramPath())) fs::copy_file(TOVAK_AGENT_BINARY, box_.ProgramPath());
    MachineCertOptions cert;
    backend_.MakeMachineCert(box_.Host("/opt/tovakagent/etc/agent.pem"), box_.Host("/opt/tovakagent/etc/agent.key"),
                             cert);
    WriteAll(box_.Host(kServiceUnit), "[Service]\n");
    WriteAll(box_.Host(kTimerUnit), "[Timer]\n");
    fs::remove(Calls());
    Disable(false);
    fs::remove(box_.Host(missing));

    ProcessResult r = box_.Run({});

    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(SystemctlCalls(), (std::vector<std::string>{"systemctl disable tovak-agent-updater.timer",
                                                          "systemctl daemon-reload", "systemctl reset-failed"}));
    EXPECT_FALSE(fs::exists(box_.Host(kServiceUnit)));
    EXPECT_FALSE(fs::exists(box_.Host(kTimerUnit)));
    EXPECT_FALSE(fs::exists(box_.Host("/opt/tovakagent")));
    const std::string warning = "Unit file " + box_.Host(missing) + " is already gone: counted as deleted";
    EXPECT_EQ(Matching(EchoedMessages(r.out), {"Uninstalling all modules", "I hope all modules are uninstalled",
                                               "Starting agent self destruction", warning, "Cacao"}),
              (std::vector<std::string>{"Uninstalling all modules", "I hope all modules are uninstalled",
                                        "Starting agent self destruction", warning}));
    EXPECT_NE(r.out.find(R"("level":"warning")"), std::string::npos);
  }
  EXPECT_EQ(SelfDestructionEvents(), 2u);
  EXPECT_EQ(Reports(), 0u);
}

TEST_F(Removal, FailingTimerDisableDeletesNothing) {
  Disable(false);
  box_.env["FAKE_SYSTEMCTL_STATUS_DISABLE"] = "1";
  // A removal that did not happen leaves no purge behind.
  box_.env["FAKE_SYSTEMD_RUN_CALLS"] = box_.Host("/systemd-run-calls");
  ProcessResult r = box_.Run({});
  EXPECT_FALSE(fs::exists(box_.Host("/systemd-run-calls")));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(SystemctlCalls(), std::vector<std::string>{"systemctl disable tovak-agent-updater.timer"});
  EXPECT_TRUE(fs::exists(box_.Host(kServiceUnit)));
  EXPECT_TRUE(fs::exists(box_.Host(kTimerUnit)));
  EXPECT_TRUE(fs::exists(box_.Host("/opt/tovakagent/etc/.machine_state")));
  EXPECT_EQ(SelfDestructionEvents(), 1u);
  EXPECT_EQ(Reports(), 0u);
}

TEST_F(Removal, EnabledMachineIsRemovedOnlyWhenTheConfigurationNamesIt) {
  // Another machine's "disabled" is ignored: the pass goes on and reports.
  Disable(true, "m-2");
  ProcessResult kept = box_.Run({});
  EXPECT_EQ(kept.status, 0) << kept.err;
  EXPECT_TRUE(fs::exists(box_.Host("/opt/tovakagent/etc/.machine_state")));
  EXPECT_TRUE(SystemctlCalls().empty());
  EXPECT_EQ(Messages(box_.LogLines()).back(), "Cacao");
  EXPECT_EQ(Reports(), 1u);

  // The first pass left everything in place, so the same sandbox serves again with only the
  // configuration's machine_id changed.
  Disable(true, "m-1");
  ProcessResult removed = box_.Run({});
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_FALSE(fs::exists(box_.Host("/opt/tovakagent")));
  // Disable, daemon-reload and reset-failed, all from the second pass; the kept one made no call.
  EXPECT_EQ(SystemctlCalls().size(), 3u);
  EXPECT_EQ(SelfDestructionEvents(), 1u);
  EXPECT_EQ(Reports(), 1u);  // none from the removed pass
}

// Sets or clears the immutable flag: not even root can delete such a file.
bool SetImmutable(const std::string& path, bool on) {
  // Read-only is enough for the flag ioctls, and an immutable file cannot be opened for writing,
  // so clearing the flag depends on it.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    // Changes one bit of the flags just read, so the file's other attributes survive.
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  // False also when the file system has no such flag or the process lacks the right to set it.
  return ok;
}

// What is left under a directory, as paths relative to it.
std::set<std::string> Remaining(const std::string& dir) {
  std::set<std::string> left;
  std::error_code ec;
  // Directories are listed as well as files; links are listed but not entered. A missing directory
  // sets ec and gives an empty set, just like an empty one.
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    left.insert(it->path().lexically_relative(dir).string());
  }
  return left;
}

constexpr char kExporterDir[] = "/var/lib/prometheus/node-exporter";

// What the agent, its modules and its installer leave under the installation
// directory after the package's own files went (dpkg removes those first).
const std::vector<std::string>& AgentFiles() {
  static const std::vector<std::string> kFiles = {
      "bin/tovakagent-updater.bin.md5",
      "bin/tovakagent-updater.bin.new",
      "bin/tovakagent-updater.bin.sig",
      "bin/tovakagent-updater.bin.old",
      "bin/tovakagent-updater.bin.digest",
      "bin/.tovakagent-updater.bin.install.tmp",
      "bin/tovakagent-updater.bin.old.tmp",
      "bin/.tovakagent-updater.bin.new.tmp.0123456789abcdef",
      "etc/.machine_state",
      "etc/..machine_state.tmp",
      "etc/.pass.lock",
      "etc/agent.key",
      "etc/agent.pem",
      "etc/agent.pem.old",
      "etc/agent.ca",
      "etc/.update_record",
      "etc/.installer_counters",
      "etc/last_pass.json",
      "etc/.last_pass.json.tmp.fedcba9876543210",
      "etc/startup/.startup_state",
      "etc/MarvolIN-Agent/MarvolIN_Agent.txt",
      "etc/MarvolIN-Agent/MarvolIN_Agent-2024-05-06T07-08-09.123.txt.gz",
      "etc/nsclient/nsclient.log",
      "log/tovakagent-updater.bin.log",
      "log/tovakagent-updater.bin-2024-05-06T07-08-09.123.log",
      "log/tovakagent-updater.bin-2024-05-06T07-08-10.456.log.gz",
  };
  return kFiles;
}

// Named like the agent's files, in its directories: never the agent's.
const std::vector<std::string>& LookAlikes() {
  static const std::vector<std::string> kFiles = {
      "bin/tovakagent-updater.bin.orig",
      "bin/tovakagent-updater-helper",
      "bin/.tovakagent-updater.bin.new.tmp.foreign",
      "etc/agent.pem.customer-backup",
      "etc/nsclient/nsclient.ini",
      "etc/startup/notes",
      "etc/MarvolIN-Agent/custom.conf",
      "log/tovakagent-updater.bin.log.1",
      "log/tovakagent-updater.bin-yesterday.log",
      "data/db",
  };
  return kFiles;
}

void Plant(const std::string& dir, const std::vector<std::string>& names, const std::string& content) {
  for (const auto& name : names) {
    fs::create_directories(fs::path(dir + "/" + name).parent_path());
    WriteAll(dir + "/" + name, content);
  }
}

// A real installation directory goes whole, going on past an entry that
// cannot be deleted. Behind a linked one (the agent on a data disk shared with
// other applications) only the agent's own entries go: foreign files beside
// them stay, the target goes only when nothing foreign is left, and the link goes.
TEST_F(Removal, RealInstallationGoesWholeLinkedOneLosesOnlyTheAgentsEntries) {
  struct Case {
    bool linked;
    bool foreign;
    bool stuck_entry;
  };
  const std::string installed = box_.Host("/disk2/tovakagent");
  const std::string stuck = "etc/startup/immutable";
  const std::vector<std::string>& look_alikes = LookAlikes();
  std::set<std::string> foreign = {"etc/a", "log/x.log", "bin/tool", "y", "z", "sub", "sub/f", "etc/link",
                                   "etc/nsclient", "etc/startup", "etc/MarvolIN-Agent", "etc/startup/link", "data"};
  foreign.insert(look_alikes.begin(), look_alikes.end());
  for (const Case& c : {Case{true, false, false}, Case{false, true, true}, Case{true, true, false},
                        Case{true, true, true}}) {
    SCOPED_TRACE(std::string(c.linked ? "linked" : "plain") + (c.foreign ? ", foreign files" : "") +
                 (c.stuck_entry ? ", stuck entry" : ""));
    const std::string dir = c.linked ? installed : box_.Host("/opt/tovakagent");
    if (c.linked) {
      fs::create_directories(box_.Host("/disk2"));
      fs::rename(box_.Host("/opt/tovakagent"), installed);
      fs::create_directory_symlink(installed, box_.Host("/opt/tovakagent"));
    }
    // What the agent writes there itself: backups, module logs, temporaries.
    for (const char* name : {"bin/tovakagent-updater.bin.old", "log/tovakagent-updater.bin.log",
                             "log/tovakagent-updater.bin-2024-05-06T07-08-09.123.log.gz", "etc/.agent.pem.tmp", "etc/agent.pem.old",
                             "etc/nsclient/nsclient.log", "etc/startup/.startup_state", "bin/tovakagent-update-install",
                             "bin/.tovakagent-updater.bin.install.tmp", "bin/tovakagent-updater.bin.old.tmp",
                             "etc/.update_record", "etc/..update_record.tmp",
                             "etc/update-signing.pem", "etc/.installer_counters", "etc/last_pass.json",
                             "etc/update-root.pem", "etc/update-keyset.package", "etc/.update_keyset",
                             "etc/.installed_release", "bin/tovakagent-updater.bin.keys",
                             "bin/.tovakagent-updater.bin.new.tmp.0123456789abcdef",
                             "etc/MarvolIN-Agent/MarvolIN_Agent-2024-05-06T07-08-09.123.txt",
                             "etc/nsclient/nsclient-2024-05-06T07-08-09.123.log.gz"}) {
      fs::create_directories(fs::path(dir + "/" + name).parent_path());
      WriteAll(dir + "/" + name, "x");
    }
    // A link inside is deleted or kept as a link, never followed.
    fs::create_directories(box_.Host("/elsewhere"));
    WriteAll(box_.Host("/elsewhere/kept"), "kept");
    if (c.foreign) {
      for (const char* name : {"etc/a", "log/x.log", "bin/tool", "y", "z", "sub/f"}) {
        fs::create_directories(fs::path(dir + "/" + name).parent_path());
        WriteAll(dir + "/" + name, "x");
      }
      Plant(dir, look_alikes, "foreign");
      fs::create_directory_symlink(box_.Host("/elsewhere"), dir + "/etc/link");
    }
    // Behind a link, a link in the agent's directories is foreign too.
    if (!c.linked || c.foreign) fs::create_directory_symlink(box_.Host("/elsewhere"), dir + "/etc/startup/link");
    if (c.stuck_entry) {
      WriteAll(dir + "/" + stuck, "x");
      if (!SetImmutable(dir + "/" + stuck, true)) GTEST_SKIP() << "no immutable files here";
    }
    Disable(false);
    ProcessResult r = box_.Run({});
    bool unstuck = !c.stuck_entry || SetImmutable(dir + "/" + stuck, false);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(unstuck);
    EXPECT_EQ(ReadAll(box_.Host("/elsewhere/kept")), "kept");
    if (c.linked && c.foreign) {
      for (const auto& name : look_alikes) EXPECT_EQ(ReadAll(dir + "/" + name), "foreign") << name;
    }
    std::set<std::string> left;
    if (c.linked && c.foreign) {
      left = foreign;
      left.insert({"bin", "etc", "log"});
    }
    if (c.stuck_entry) left.insert({"etc", "etc/startup", stuck});
    if (left.empty()) {
      EXPECT_FALSE(fs::exists(dir));
    } else {
      EXPECT_EQ(Remaining(dir), left);
    }
    if (c.linked) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(box_.Host("/opt/tovakagent"))));
    }
    // The next case starts from a fresh installation.
    fs::remove_all(box_.Host("/opt/tovakagent"));
    fs::remove_all(installed);
    fs::create_directories(box_.Host("/opt/tovakagent/bin"));
    fs::copy_file(TOVAK_AGENT_BINARY, box_.ProgramPath());
    MachineCertOptions cert;
    cert.with_chain = true;
    backend_.MakeMachineCert(box_.Host("/opt/tovakagent/etc/agent.pem"), box_.Host("/opt/tovakagent/etc/agent.key"),
                             cert);
    WriteAll(box_.Host(kServiceUnit), "[Service]\n");
    WriteAll(box_.Host(kTimerUnit), "[Timer]\n");
  }
}

// Moves an installation directory's sub to target (created) and puts a link
// in its place, as root does for an installation split over data disks.
void LinkAway(const std::string& install, const std::string& sub, const std::string& target) {
  fs::create_directories(fs::path(target).parent_path());
  if (fs::exists(install + "/" + sub)) {
    fs::rename(install + "/" + sub, target);
  } else {
    fs::create_directories(target);
  }
  fs::create_directory_symlink(target, install + "/" + sub);
}

// A link root made at etc/, bin/ or log/ of a real installation is followed
// once: the agent's own files behind it go by name (key and certificates
// included), foreign ones stay, the target goes when that left it empty.
TEST_F(Removal, AnAgentDirectoryThatIsALinkLosesTheAgentsFilesBehindIt) {
  const std::string install = box_.Host("/opt/tovakagent");
  for (const char* sub : {"etc", "bin", "log"}) {
    for (bool foreign : {false, true}) {
      SCOPED_TRACE(std::string(sub) + (foreign ? " with a foreign file" : ""));
      const std::string target = box_.Host("/data/") + sub;
      Plant(install, {"etc/startup/.startup_state", "etc/nsclient/nsclient.log", "log/tovakagent-updater.bin.log",
                      "bin/tovakagent-updater.bin.old"},
            "x");
      LinkAway(install, sub, target);
      if (foreign) Plant(target, {"foreign"}, "kept");
      Disable(false);

      ProcessResult r = box_.Run({});

      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_FALSE(fs::exists(fs::symlink_status(install)));
      if (foreign) {
        EXPECT_EQ(Remaining(target), std::set<std::string>{"foreign"});
      } else {
        EXPECT_FALSE(fs::exists(target));
        EXPECT_TRUE(fs::is_directory(box_.Host("/data")));
      }
      fs::remove_all(box_.Host("/data"));
      fs::create_directories(box_.Host("/opt/tovakagent/bin"));
      fs::copy_file(TOVAK_AGENT_BINARY, box_.ProgramPath());
      MachineCertOptions cert;
      backend_.MakeMachineCert(box_.Host("/opt/tovakagent/etc/agent.pem"),
                               box_.Host("/opt/tovakagent/etc/agent.key"), cert);
      WriteAll(box_.Host(kServiceUnit), "[Service]\n");
      WriteAll(box_.Host(kTimerUnit), "[Timer]\n");
    }
  }
}

// Behind a linked installation whose etc/ is a further link nothing behind
// the second link is walked or deleted; the rest goes as behind one link.
TEST_F(Removal, NothingBehindASecondLinkIsTouched) {
  const std::string disk = box_.Host("/disk2/tovakagent");
  fs::create_directories(box_.Host("/disk2"));
  fs::rename(box_.Host("/opt/tovakagent"), disk);
  fs::create_directory_symlink(disk, box_.Host("/opt/tovakagent"));
  Plant(disk, {"etc/startup/.startup_state", "etc/MarvolIN-Agent/MarvolIN_Agent.txt"}, "x");
  LinkAway(disk, "etc", box_.Host("/elsewhere/etc"));
  Disable(false);
  const std::set<std::string> behind = Remaining(box_.Host("/elsewhere/etc"));
  ASSERT_TRUE(behind.contains("agent.key"));
  ASSERT_TRUE(behind.contains("startup/.startup_state"));

  ProcessResult r = box_.Run({});

  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(fs::exists(fs::symlink_status(box_.Host("/opt/tovakagent"))));
  // The pass itself adds its lock and module directories there.
  const std::set<std::string> after = Remaining(box_.Host("/elsewhere/etc"));
  for (const auto& name : behind) EXPECT_TRUE(after.contains(name)) << name;
  EXPECT_EQ(Remaining(disk), std::set<std::string>{"etc"});
  EXPECT_TRUE(fs::is_symlink(disk + "/etc"));
}

// The system monitor's log (its module's uninstall writes it last) goes with
// its backups and the directories it leaves empty; anything else there stays.
TEST_F(Removal, TheSystemMonitorLogGoes) {
  const std::string apps = box_.Host("/Applications/tovakagent");
  for (bool foreign : {false, true}) {
    SCOPED_TRACE(foreign ? "with a foreign file" : "the module's log only");
    Plant(apps, {"log/system-monitor.log", "log/system-monitor-2024-05-06T07-08-09.123.log.gz"}, "x");
    if (foreign) Plant(apps, {"log/other.log"}, "kept");
    if (!fs::exists(box_.ProgramPath())) {
      fs::create_directories(box_.Host("/opt/tovakagent/bin"));
      fs::copy_file(TOVAK_AGENT_BINARY, box_.ProgramPath());
    }
    Disable(false);

    ProcessResult r = box_.Run({});

    EXPECT_EQ(r.status, 0) << r.err;
    if (foreign) {
      EXPECT_EQ(Remaining(apps), (std::set<std::string>{"log", "log/other.log"}));
    } else {
      EXPECT_FALSE(fs::exists(box_.Host("/Applications")));
    }
  }
}

// The package's purge (its postrm, as configured for this build) on a root of
// its own (dpkg's DPKG_ROOT): a real installation goes whole, a linked one
// loses only the agent's files by their exact names, and the metrics file
// leaves the textfile directory.
class Purge : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_.Join(kExporterDir));
    WriteAll(root_.Join(std::string(kExporterDir) + "/tovakagent.prom"), "tovakagent_machine_enabled 1\n");
    WriteAll(root_.Join(std::string(kExporterDir) + "/tovakagent-package.prom"), "tovakagent_package_installed 1\n");
    WriteAll(root_.Join(std::string(kExporterDir) + "/other.prom"), "other 1\n");
    fs::create_directories(root_.Join("/Applications/tovakagent/log"));
    WriteAll(root_.Join("/Applications/tovakagent/log/system-monitor.log"), "x");
    fs::create_directories(root_.Join("/opt"));
  }

  ProcessResult RunPurge(const std::string& action = "purge") const { return RunScript(TOVAK_POSTRM, action); }

  ProcessResult RunScript(const char* script, const std::string& action) const {
    // Only the tools it writes and deletes with: the host's
    // deb-systemd-helper and systemctl stay out of it.
    fs::create_directories(tools_.Join("bin"));
    for (const char* tool : {"rm", "rmdir", "readlink", "stat", "mv"}) {
      if (!fs::exists(tools_.Join(std::string("bin/") + tool))) {
        fs::create_symlink(std::string("/bin/") + tool, tools_.Join(std::string("bin/") + tool));
      }
    }
    return RunProcess({"/bin/sh", script, action}, {{"PATH", tools_.Join("bin")}, {"DPKG_ROOT", root_.path()}});
  }

  TempDir root_;
  TempDir tools_;
};

TEST_F(Purge, ARealInstallationGoesWholeWithTheMetricsFile) {
  const std::string install = root_.Join("/opt/tovakagent");
  Plant(install, AgentFiles(), "x");
  Plant(install, LookAlikes(), "x");

  ProcessResult r = RunPurge();

  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(fs::exists(install));
  EXPECT_TRUE(fs::is_directory(root_.Join("/opt")));
  EXPECT_FALSE(fs::exists(root_.Join("/Applications")));
  EXPECT_EQ(Remaining(root_.Join(kExporterDir)), std::set<std::string>{"other.prom"});
}

// A removal (not a purge) keeps the machine's identity but takes the metrics
// file and its temporaries: a removed agent reports nothing.
TEST_F(Purge, ARemovalTakesOnlyTheMetricsFile) {
  const std::string install = root_.Join("/opt/tovakagent");
  Plant(install, AgentFiles(), "x");
  WriteAll(root_.Join(std::string(kExporterDir) + "/.tovakagent.prom.tmp.0123456789abcdef"), "half");

  ProcessResult r = RunPurge("remove");

  EXPECT_EQ(r.status, 0) << r.err;
  for (const auto& name : AgentFiles()) EXPECT_TRUE(fs::exists(install + "/" + name)) << name;
  EXPECT_TRUE(fs::exists(root_.Join("/Applications/tovakagent/log/system-monitor.log")));
  EXPECT_EQ(Remaining(root_.Join(kExporterDir)), std::set<std::string>{"other.prom"});
}

// The package's postinst marks the machine in the textfile directory (an
// alert tells a vanished metrics file from a removed agent by it): a file of
// mode 0644 put in place by a rename, never written through a link.
TEST_F(Purge, PostinstWritesThePackagesMarkerNeverThroughALink) {
  const std::string dir = root_.Join(kExporterDir);
  const std::string marker = dir + "/tovakagent-package.prom";
  const std::string elsewhere = root_.Join("/elsewhere");
  const std::string want =
      "# HELP tovakagent_package_installed 1 while the tovakagent-updater package is installed (its postinst "
      "writes this file).\n# TYPE tovakagent_package_installed gauge\ntovakagent_package_installed 1\n";
  enum class Before { kNothing, kOldMarker, kLinkedTemporary, kLinkedMarker, kLinkedDirectory };
  for (Before before : {Before::kNothing, Before::kOldMarker, Before::kLinkedTemporary, Before::kLinkedMarker,
                        Before::kLinkedDirectory}) {
    SCOPED_TRACE(static_cast<int>(before));
    fs::remove_all(dir);
    fs::remove_all(elsewhere);
    fs::create_directories(elsewhere);
    fs::create_directories(dir);
    WriteAll(elsewhere + "/target", "foreign");
    if (before == Before::kOldMarker) WriteAll(marker, "tovakagent_package_installed 0\n");
    if (before == Before::kLinkedTemporary) {
      fs::create_symlink(elsewhere + "/target", dir + "/.tovakagent-package.prom.tmp");
    }
    if (before == Before::kLinkedMarker) fs::create_symlink(elsewhere + "/target", marker);
    if (before == Before::kLinkedDirectory) {
      fs::remove_all(dir);
      fs::create_directory_symlink(elsewhere, dir);
    }

    ProcessResult r = RunScript(TOVAK_POSTINST, "configure");

    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadAll(elsewhere + "/target"), "foreign");
    if (before == Before::kLinkedDirectory) {
      EXPECT_EQ(Remaining(elsewhere), std::set<std::string>{"target"});
    } else if (before == Before::kLinkedMarker) {
      EXPECT_TRUE(fs::is_symlink(marker));
      EXPECT_EQ(Remaining(dir), std::set<std::string>{"tovakagent-package.prom"});
    } else {
      EXPECT_FALSE(fs::is_symlink(marker));
      EXPECT_EQ(ReadAll(marker), want);
      EXPECT_EQ(fs::status(marker).permissions(), fs::perms(0644));
      EXPECT_EQ(Remaining(dir), std::set<std::string>{"tovakagent-package.prom"});
    }
  }
  fs::remove_all(dir);
  fs::create_directories(dir);
}

// Behind a link (the agent on a shared data disk) only the agent's files go,
// then the directories that left empty, then the link; a textfile directory
// swapped for a link is not followed.
TEST_F(Purge, ALinkedInstallationLosesOnlyTheAgentsFilesByExactName) {
  for (bool foreign : {false, true}) {
    SCOPED_TRACE(foreign ? "with foreign files" : "agent's files only");
    const std::string disk = root_.Join("/disk2/tovakagent");
    WriteAll(root_.Join(std::string(kExporterDir) + "/tovakagent.prom"), "tovakagent_machine_enabled 1\n");
    WriteAll(root_.Join(std::string(kExporterDir) + "/tovakagent-package.prom"), "tovakagent_package_installed 1\n");
    fs::create_directories(disk);
    fs::create_directory_symlink(disk, root_.Join("/opt/tovakagent"));
    Plant(disk, AgentFiles(), "x");
    if (foreign) {
      Plant(disk, LookAlikes(), "foreign");
      fs::create_directories(root_.Join("/elsewhere"));
      WriteAll(root_.Join("/elsewhere/agent.pem"), "kept");
      fs::create_directory_symlink(root_.Join("/elsewhere"), disk + "/etc/startup/link");
      // The exporter's directory swapped for a link to another one.
      fs::rename(root_.Join(kExporterDir), root_.Join("/var/lib/prometheus/moved"));
      fs::create_directory_symlink(root_.Join("/var/lib/prometheus/moved"), root_.Join(kExporterDir));
    }

    ProcessResult r = RunPurge();

    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(fs::exists(fs::symlink_status(root_.Join("/opt/tovakagent"))));
    if (foreign) {
      std::set<std::string> want(LookAlikes().begin(), LookAlikes().end());
      want.insert({"bin", "etc", "log", "data", "etc/nsclient", "etc/startup", "etc/startup/link",
                   "etc/MarvolIN-Agent"});
      EXPECT_EQ(Remaining(disk), want);
      for (const auto& name : LookAlikes()) EXPECT_EQ(ReadAll(disk + "/" + name), "foreign") << name;
      EXPECT_EQ(ReadAll(root_.Join("/elsewhere/agent.pem")), "kept");
      EXPECT_EQ(Remaining(root_.Join("/var/lib/prometheus/moved")),
                (std::set<std::string>{"other.prom", "tovakagent.prom", "tovakagent-package.prom"}));
    } else {
      EXPECT_FALSE(fs::exists(disk));
      EXPECT_TRUE(fs::is_directory(root_.Join("/disk2")));
      EXPECT_EQ(Remaining(root_.Join(kExporterDir)), std::set<std::string>{"other.prom"});
    }
    fs::remove_all(root_.Join("/disk2"));
  }
}

// A root-made link at etc/, bin/ or log/ of a real installation: the agent's
// files behind it go (the key and certificates with them), foreign ones
// stay; behind a linked installation whose etc/ is a further link nothing
// behind the second link is touched.
TEST_F(Purge, AnAgentDirectoryThatIsALinkLosesTheAgentsFilesBehindIt) {
  const std::string install = root_.Join("/opt/tovakagent");
  struct Case {
    const char* sub;
    bool linked_install;
  };
  for (const Case& c : {Case{"etc", false}, Case{"bin", false}, Case{"log", false}, Case{"etc", true}}) {
    SCOPED_TRACE(std::string(c.sub) + (c.linked_install ? " behind a linked installation" : ""));
    const std::string dir = c.linked_install ? root_.Join("/disk2/tovakagent") : install;
    const std::string target = root_.Join("/data/") + c.sub;
    Plant(dir, AgentFiles(), "x");
    if (c.linked_install) fs::create_directory_symlink(dir, install);
    LinkAway(dir, c.sub, target);
    Plant(target, {"foreign"}, "kept");
    const std::set<std::string> behind = Remaining(target);

    ProcessResult r = RunPurge();

    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(fs::exists(fs::symlink_status(install)));
    if (c.linked_install) {
      EXPECT_EQ(Remaining(target), behind);
      EXPECT_EQ(Remaining(dir), std::set<std::string>{c.sub});
    } else {
      EXPECT_EQ(Remaining(target), std::set<std::string>{"foreign"});
    }
    fs::remove_all(root_.Join("/data"));
    fs::remove_all(root_.Join("/disk2"));
  }
}

// The textfile directory's owner swaps it for a link to a directory of
// root's, again and again, while purges run: the root file of the metrics
// file's name there is never deleted, and the metrics file still goes.
TEST_F(Purge, ATextfileDirectorySwappedForALinkNeverSteersTheDelete) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the directory to another user";
  constexpr uid_t kOther = 65534;
  constexpr int kPurges = 150;
  const std::string parent = root_.Join("/var/lib/prometheus");
  const std::string dir = root_.Join(kExporterDir);
  const std::string moved = parent + "/moved";
  const std::string victim = root_.Join("/victim");
  fs::create_directories(victim);
  WriteAll(victim + "/tovakagent.prom", "root's");
  ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
  ASSERT_EQ(::chown(parent.c_str(), kOther, kOther), 0);
  ASSERT_EQ(::chown(dir.c_str(), kOther, kOther), 0);

  pid_t swapper = ::fork();
  ASSERT_GE(swapper, 0);
  if (swapper == 0) {
    if (::setgid(kOther) != 0 || ::setuid(kOther) != 0) ::_exit(1);
    for (;;) {
      if (::rename(dir.c_str(), moved.c_str()) == 0) {
        if (::symlink(victim.c_str(), dir.c_str()) == 0) ::unlink(dir.c_str());
        ::rename(moved.c_str(), dir.c_str());
      }
    }
  }
  int purged = 0;
  for (int i = 0; i < kPurges; ++i) {
    // The agent's file, wherever the real directory is at the moment.
    for (const std::string& at : {dir, moved}) {
      int at_fd = ::open(at.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (at_fd < 0) continue;
      int fd = ::openat(at_fd, "tovakagent.prom", O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
      if (fd >= 0) ::close(fd);
      ::close(at_fd);
      break;
    }
    ProcessResult r = RunPurge();
    EXPECT_EQ(r.status, 0) << r.err;
    if (!fs::exists(dir + "/tovakagent.prom") && !fs::exists(moved + "/tovakagent.prom")) ++purged;
  }
  ::kill(swapper, SIGKILL);
  ::waitpid(swapper, nullptr, 0);
  EXPECT_EQ(ReadAll(victim + "/tovakagent.prom"), "root's");
  EXPECT_GT(purged, 0);
}

}  // namespace
}  // namespace tovak::testing
