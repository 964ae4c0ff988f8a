// Full removal through the real program: a machine the backend disables
// uninstalls every module, tells error tracking, removes its units and its
// installation directory and exits 0. systemctl is a fake on PATH.
#include <fcntl.h>
#include <filesystem>
#include <linux/fs.h>
#include <set>
#include <sstream>
#include <sys/ioctl.h>
#include <unistd.h>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/md5.h"
#include "e2e/agent_sandbox.h"
#include "support/fake_backend.h"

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
    // Publishing the installed program's own checksum makes the self-update check find nothing
    // new, so the run gets to the removal without a download. The program must already be in place
    // when this is computed.
    std::string md5 = base::HashFileMD5(box_.ProgramPath()).value;
    Json conf = {{"machine_id", conf_machine_id}, {"corvanta_id", 12345},      {"enabled", false},
                 {"agent_channel", "beta"},       {"submit_startup_minute", 0}, {"active_modules", Json::array()}};
    // Both the enablement check and the configuration answer disabled, so what separates the tests
    // is the Enabled flag in the state and the machine_id in the configuration. The log and
    // startupinfo routes serve a pass that goes on to report.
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
  // A call made once this text is in the request file is logged with "[awaited text seen]". The
  // mark on the very first call shows that the event arrived before the timer was even disabled.
  box_.env["FAKE_SYSTEMCTL_AWAIT_TEXT"] = kEvent;
  ProcessResult r = box_.Run({});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(SystemctlCalls(), (std::vector<std::string>{
                                  "systemctl disable tovak-agent-updater.timer [awaited text seen]",
                                  "systemctl daemon-reload [awaited text seen]",
                                  "systemctl reset-failed [awaited text seen]",
                              }));
  EXPECT_FALSE(fs::exists(box_.Host(kServiceUnit)));
  EXPECT_FALSE(fs::exists(box_.Host(kTimerUnit)));
  // This includes the program that was running: Linux lets an executable be unlinked and keeps its
  // data until the process ends.
  EXPECT_FALSE(fs::exists(box_.Host("/opt/tovakagent")));
  EXPECT_EQ(SelfDestructionEvents(), 1u);
  // A pass that ends in removal sends no report; error tracking is the only one told.
  EXPECT_EQ(Reports(), 0u);
}

TEST_F(Removal, MissingServiceUnitStopsBeforeTheReloadAndKeepsTheInstallation) {
  Disable(false);
  // With the service unit gone, the removal stops after the timer was disabled. The timer unit is
  // still there afterwards, so the service unit's turn comes first.
  fs::remove(box_.Host(kServiceUnit));
  ProcessResult r = box_.Run({});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(SystemctlCalls(), std::vector<std::string>{"systemctl disable tovak-agent-updater.timer"});
  EXPECT_TRUE(fs::exists(box_.Host(kTimerUnit)));
  EXPECT_TRUE(fs::exists(box_.Host("/opt/tovakagent/etc/.machine_state")));
  // Delivered by the flush before the exit.
  EXPECT_EQ(SelfDestructionEvents(), 1u);

  auto log = Messages(box_.LogLines());
  // "Cacao" is wanted but not expected: it ends the log of a pass that goes on, so its absence
  // shows that this one stopped at the self destruction.
  EXPECT_EQ(Matching(log, {"Machine is enabled: false", "Uninstalling all modules", "Run DISABLED module: hello-world",
                           "Run DISABLED module: marvolin-agent", "Run DISABLED module: system-monitor",
                           "Run DISABLED module: nsclient", "Run DISABLED module: pmd", "Run DISABLED module: winrm",
                           "I hope all modules are uninstalled", "Starting agent self destruction", "Cacao"}),
            (std::vector<std::string>{"Machine is enabled: false", "Uninstalling all modules",
                                      "Run DISABLED module: hello-world", "Run DISABLED module: marvolin-agent",
                                      "Run DISABLED module: system-monitor", "Run DISABLED module: nsclient",
                                      "Run DISABLED module: pmd", "Run DISABLED module: winrm",
                                      "I hope all modules are uninstalled", "Starting agent self destruction"}));
  // The module's own log shows that its uninstall really ran, beyond the program's announcement.
  // It can be read here only because the installation was kept.
  EXPECT_NE(ReadAll(box_.Host("/opt/tovakagent/etc/MarvolIN-Agent/MarvolIN_Agent.txt")).find("Klenk ModuleUninstall called"),
            std::string::npos);
}

TEST_F(Removal, FailingTimerDisableDeletesNothing) {
  Disable(false);
  // Makes the first step of the removal fail, so neither unit file nor the installation may be
  // touched.
  box_.env["FAKE_SYSTEMCTL_STATUS_DISABLE"] = "1";
  ProcessResult r = box_.Run({});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(SystemctlCalls(), std::vector<std::string>{"systemctl disable tovak-agent-updater.timer"});
  EXPECT_TRUE(fs::exists(box_.Host(kServiceUnit)));
  EXPECT_TRUE(fs::exists(box_.Host(kTimerUnit)));
  EXPECT_TRUE(fs::exists(box_.Host("/opt/tovakagent/etc/.machine_state")));
  // The event goes out ahead of the first systemctl call, so it is counted even though that call
  // failed.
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
  // "sub" is listed beside "sub/f" because Remaining reports directories too. The shared bin, etc
  // and log are added to the expectation later.
  const std::set<std::string> foreign = {"etc/a", "log/x.log", "bin/tool", "y", "z", "sub", "sub/f", "etc/link"};
  for (const Case& c : {Case{true, false, false}, Case{false, true, true}, Case{true, true, false},
                        Case{true, true, true}}) {
    SCOPED_TRACE(std::string(c.linked ? "linked" : "plain") + (c.foreign ? ", foreign files" : "") +
                 (c.stuck_entry ? ", stuck entry" : ""));
    // The real location, so that the checks still see what is left once the link is gone.
    const std::string dir = c.linked ? installed : box_.Host("/opt/tovakagent");
    if (c.linked) {
      fs::create_directories(box_.Host("/disk2"));
      fs::rename(box_.Host("/opt/tovakagent"), installed);
      fs::create_directory_symlink(installed, box_.Host("/opt/tovakagent"));
    }
    // What the agent writes there itself: backups, module logs, temporaries.
    for (const char* name : {"bin/tovakagent-updater.bin.old", "log/tovakagent-updater.bin.log",
                             "log/tovakagent-updater.bin-2024-05-06T07-08-09.123.log.gz", "etc/.agent.pem.tmp", "etc/agent.pem.old",
                             "etc/nsclient/nsclient.log", "etc/startup/state", "bin/tovakagent-update-install",
                             "bin/.tovakagent-updater.bin.install.tmp", "etc/.update_record", "etc/..update_record.tmp",
                             "etc/update-signing.pem", "etc/.installer_counters", "etc/last_pass.json"}) {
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
      fs::create_directory_symlink(box_.Host("/elsewhere"), dir + "/etc/link");
    }
    // etc/startup exists by now because etc/startup/state was written above.
    fs::create_directory_symlink(box_.Host("/elsewhere"), dir + "/etc/startup/link");
    if (c.stuck_entry) {
      WriteAll(dir + "/" + stuck, "x");
      // The skip leaves the whole test, so the cases after this one do not run either.
      if (!SetImmutable(dir + "/" + stuck, true)) GTEST_SKIP() << "no immutable files here";
    }
    Disable(false);
    ProcessResult r = box_.Run({});
    // Cleared before any check, so that the clean-up below can delete the file. It also fails if
    // the file is gone, which shows that the entry really was stuck.
    bool unstuck = !c.stuck_entry || SetImmutable(dir + "/" + stuck, false);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(unstuck);
    EXPECT_EQ(ReadAll(box_.Host("/elsewhere/kept")), "kept");
    std::set<std::string> left;
    if (c.linked && c.foreign) {
      left = foreign;
      left.insert({"bin", "etc", "log"});
    }
    // A stuck file keeps its parent directories. In the plain case with foreign files only these
    // three paths remain; in the linked one they join the foreign set.
    if (c.stuck_entry) left.insert({"etc", "etc/startup", stuck});
    if (left.empty()) {
      // Asks for the directory itself, since Remaining could not tell a missing one from an empty
      // one.
      EXPECT_FALSE(fs::exists(dir));
    } else {
      EXPECT_EQ(Remaining(dir), left);
    }
    if (c.linked) {
      // symlink_status looks at the link itself; a plain exists would follow it and call a
      // dangling link absent.
      EXPECT_FALSE(fs::exists(fs::symlink_status(box_.Host("/opt/tovakagent"))));
    }
    // The next case starts from a fresh installation.
    fs::remove_all(box_.Host("/opt/tovakagent"));
    fs::remove_all(installed);
    fs::create_directories(box_.Host("/opt/tovakagent/bin"));
    // copy_file fails on an existing target, so the old installation has to be cleared first.
    fs::copy_file(TOVAK_AGENT_BINARY, box_.ProgramPath());
    MachineCertOptions cert;
    cert.with_chain = true;
    backend_.MakeMachineCert(box_.Host("/opt/tovakagent/etc/agent.pem"), box_.Host("/opt/tovakagent/etc/agent.key"),
                             cert);
    // The run deleted the units, and without the service unit the next removal would stop early.
    WriteAll(box_.Host(kServiceUnit), "[Service]\n");
    WriteAll(box_.Host(kTimerUnit), "[Timer]\n");
  }
}

}  // namespace
}  // namespace tovak::testing
