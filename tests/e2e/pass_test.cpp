// Start-up and the pass skeleton through the real program.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "e2e/agent_sandbox.h"

namespace tovak::testing {
namespace {

namespace fs = std::filesystem;

// Runs the real program in a fresh sandbox for each case and judges it by its exit status, its
// output, its log and the state file it leaves. The cases cover a pass without state, the repair
// of the state, the pass lock and the pass limit, the shape of log lines, and the preparation of
// log directories. Where a lock is involved, the test holds it itself through flock, so the
// program meets a real competitor.
TEST(Pass, WithoutStateFileStopsWithStatusTwo) {
  AgentSandbox box;
  ProcessResult r = box.Run({});
  EXPECT_EQ(r.status, 2);
  // One text for two places: the log entry and the line on standard error must both carry it.
  std::string message = "Panic loading current machine state: open " + box.Host("/opt/tovakagent/etc/.machine_state") +
                        ": no such file or directory";
  auto lines = box.LogLines();
  // Stops the test on a mismatch, because lines[1] is read next.
  ASSERT_EQ(Messages(lines), (std::vector<std::string>{"Sentry disabled", message}));
  EXPECT_EQ(lines[1]["level"], "error");
  // Nothing was loaded, so the entry carries an empty state.
  EXPECT_EQ(lines[1]["agent_state"]["MachineID"], "");
  EXPECT_NE(r.err.find("Safety panic RizozU:" + message), std::string::npos) << r.err;
}

TEST(Pass, InactiveMachineRepairsItsChannelAndEndsWithCacao) {
  AgentSandbox box;
  // Only the ID is given. The pass fills in the other fields and writes the complete state back.
  box.WriteState(R"({"MachineID":"m-1"})");
  ProcessResult r = box.Run({});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(box.ReadState(), R"({"MachineID":"m-1","Enabled":false,"Name":"","UpdateChannel":"beta"})");
  auto lines = box.LogLines();
  auto messages = Messages(lines);
  // Three is the least that keeps the first two messages and the last one distinct. Others may
  // come in between.
  ASSERT_GE(messages.size(), 3u);
  EXPECT_EQ(messages[0], "Sentry disabled");
  EXPECT_EQ(messages[1], "Fixing UpdateChannel state");
  EXPECT_EQ(messages.back(), "Cacao");
  // The repair is logged with the state as found, the end with the repaired one.
  EXPECT_EQ(lines[1]["agent_state"]["UpdateChannel"], "");
  EXPECT_EQ(lines.back()["agent_state"]["UpdateChannel"], "beta");
  EXPECT_EQ(lines.back()["agent_module"], "tovakagent-core");
}

// A failure that unwinds out of a pass (here: no thread can be started, as
// every thread stack would be a terabyte) ends like an uncaught abort, naming
// what failed. Error tracking's sender is done without, so -version and
// -show-info, which need no other thread, still answer.
TEST(Pass, EscapedFailureEndsWithPanicAndStatusTwo) {
  AgentSandbox box;
  box.WriteState(R"({"MachineID":"m-1"})");
  box.env["TOVAK_TEST_ENVIRONMENT"] = "BETA";
  box.env["TOVAK_TEST_SENTRY_DSN"] = "https://0123456789abcdef0123456789abcdef@127.0.0.1:9/1";
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"-show-info"}, {"-version"}}) {
    std::vector<std::string> argv{"/usr/bin/prlimit", "--stack=1099511627776", "--", box.ProgramPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessResult r = RunProcess(argv, box.env);
    if (args.empty()) {
      EXPECT_EQ(r.status, 2) << r.err;
      EXPECT_TRUE(r.err.starts_with("panic: cannot start the pass time limit thread: ")) << r.err;
    } else {
      EXPECT_EQ(r.status, 0) << r.err;
    }
    EXPECT_EQ(r.err.find("terminate called"), std::string::npos) << r.err;
  }
  EXPECT_EQ(box.ReadState(), R"({"MachineID":"m-1"})");
  EXPECT_NE(ReadAll(box.LogPath()).find("cannot start the error tracking sender thread"), std::string::npos);
}

// True when /proc/locks lists a process waiting for a lock on the file.
bool SomeoneWaitsFor(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  std::istringstream locks(ReadAll("/proc/locks"));
  // /proc/locks names a file as major:minor:inode. The colon and the blank keep inode 42 from
  // matching 142 or 421.
  std::string inode = ":" + std::to_string(st.st_ino) + " ";
  for (std::string line; std::getline(locks, line);) {
    // The arrow marks a waiting process. The holder's line has none, so the lock held by the test
    // itself does not count.
    if (line.find(" -> FLOCK") != std::string::npos && line.find(inode) != std::string::npos) return true;
  }
  return false;
}

// A pass waits while another one holds the pass lock (here the test holds
// it); -version and -show-info take no lock.
TEST(Pass, OnePassAtATime) {
  AgentSandbox box;
  const std::string state = R"({"MachineID":"m-1"})";
  box.WriteState(state);
  const std::string lock_path = box.Host("/opt/tovakagent/etc/.pass.lock");
  // O_CLOEXEC matters: a flock lock lasts as long as any copy of the descriptor is open, so a
  // child that inherited one would keep the lock after the close below.
  int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);

  // Set by the runner thread after the result is stored and polled by this one. The result itself
  // is read only after join().
  std::atomic<bool> done = false;
  ProcessResult pass;
  std::thread runner([&] {
    pass = box.Run({});
    done = true;
  });
  // The loop ends when the pass is seen waiting or when it has finished. Without the second
  // condition, a pass that ignores the lock would keep the test here forever.
  bool waited = false;
  while (!done && !(waited = SomeoneWaitsFor(lock_path))) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(waited) << "the pass ran while another held the lock";
  if (waited) {
    // While it waits, the pass has written only the start-up notice and has not changed the state.
    EXPECT_EQ(Messages(box.LogLines()), std::vector<std::string>{"Sentry disabled"});
    EXPECT_EQ(box.ReadState(), state);
    // Both calls run while the lock is still held, so either would block here if it took the lock.
    EXPECT_EQ(box.Run({"-version"}).status, 0);
    ProcessResult info = box.Run({"-show-info"});
    EXPECT_EQ(info.status, 0);
    EXPECT_NE(info.out.find("m-1"), std::string::npos) << info.out;
  }
  ::close(lock);
  // The lock has to be released before this join, as the runner is waiting for a pass that is
  // itself waiting for the lock.
  runner.join();
  EXPECT_EQ(pass.status, 0) << pass.err;
  EXPECT_EQ(Messages(box.LogLines()).back(), "Cacao");
  EXPECT_EQ(box.ReadState(), R"({"MachineID":"m-1","Enabled":false,"Name":"","UpdateChannel":"beta"})");
}

// A pass that cannot end in time (here: queued behind a lock that is never
// released) ends itself at the pass limit, with an error and status 3 (its own).
TEST(Pass, PassLimitEndsAPassThatCannotFinish) {
  AgentSandbox box;
  box.WriteState(R"({"MachineID":"m-1"})");
  ProcessResult r = box.RunIntoPassLimit();
  const std::string text = "Pass time limit of 3s reached: the pass ends here";
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_NE(r.err.find(text), std::string::npos) << r.err;
  auto lines = box.LogLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back()["msg"], text);
  EXPECT_EQ(lines.back()["level"], "error");
  EXPECT_EQ(box.ReadState(), R"({"MachineID":"m-1"})");
}

// A lock path that cannot be opened is a warning naming it; the pass goes on.
TEST(Pass, UnusableLockPathIsAWarningAndThePassGoesOn) {
  AgentSandbox box;
  box.WriteState(R"({"MachineID":"m-1"})");
  const std::string lock_path = box.Host("/opt/tovakagent/etc/.pass.lock");
  // A directory cannot be opened for writing even by root, whereas missing permissions would not
  // stop a root run.
  fs::create_directories(lock_path);
  ProcessResult r = box.Run({});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("Warning: this pass runs without its lock: open " + lock_path +
                       ": is a directory, not a regular file"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(Messages(box.LogLines()).back(), "Cacao");
}

TEST(Pass, LogLinesAreByteExactInShape) {
  AgentSandbox box;
  // A zone with an offset of five and a half hours. The pattern below demands a final Z, so times
  // written with the local offset would not match.
  box.env["TZ"] = "Asia/Kolkata";
  // The channel is already set, so no repair takes place and each entry carries the same state, as
  // the fixed text in the pattern requires.
  box.WriteState(R"({"MachineID":"m-1","UpdateChannel":"beta"})");
  ASSERT_EQ(box.Run({}).status, 0);
  std::istringstream log(ReadAll(box.LogPath()));
  std::string ts = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)";
  std::regex notice(R"(\{"level":"info","msg":"Sentry disabled","time":")" + ts + R"("\})");
  // Fixes the order of the keys as well as their values. The identifier must be a random UUID: its
  // third group starts with 4 and its fourth with 8, 9, a or b. The inner raw string needs its own
  // delimiter because the pattern contains a parenthesis followed by a quote.
  std::regex entry(R"(\{"agent_module":"tovakagent-core","agent_state":\{"MachineID":"m-1","Enabled":false,"Name":"","UpdateChannel":"beta"\},"agent_version":"1\.15\.5-beta\.1","execution_start":")" +
                   ts + R"re(","execution_uuid":"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}","level":"(info|warning|error)","msg":"([^"\\]|\\.)*","time":")re" +
                   ts + R"("\})");
  std::string line;
  ASSERT_TRUE(std::getline(log, line));
  EXPECT_TRUE(std::regex_match(line, notice)) << line;
  std::string last;
  while (std::getline(log, line)) {
    EXPECT_TRUE(std::regex_match(line, entry)) << line;
    last = line;
  }
  EXPECT_NE(last.find(R"("msg":"Cacao")"), std::string::npos) << last;
}

TEST(Pass, EachInvocationHasItsOwnIdentity) {
  AgentSandbox box;
  box.WriteState(R"({"MachineID":"m-1"})");
  ASSERT_EQ(box.Run({}).status, 0);
  // Runs append to the same log, so this count is also the index of the second run's notice. If
  // the first run writes 4 lines, the second has its notice at 4 and its first entry with an
  // identity at 5.
  size_t first_run = box.LogLines().size();
  ASSERT_EQ(box.Run({}).status, 0);
  auto lines = box.LogLines();
  // Line 0 of each run is the start-up notice, without identity.
  for (size_t i = 2; i < first_run; ++i) {
    EXPECT_EQ(lines[i]["execution_uuid"], lines[1]["execution_uuid"]);
    EXPECT_EQ(lines[i]["execution_start"], lines[1]["execution_start"]);
  }
  EXPECT_NE(lines[first_run + 1]["execution_uuid"], lines[1]["execution_uuid"]);
  EXPECT_EQ(lines.back()["execution_uuid"], lines[first_run + 1]["execution_uuid"]);
}

TEST(Pass, InteractivePromptsAndExitsAtEndOfInput) {
  AgentSandbox box;
  box.WriteState(R"({"MachineID":"m-1","UpdateChannel":"beta"})");
  // No input is given, so the prompt meets the end of input, which must end the program like a key
  // press.
  ProcessResult r = box.Run({"-interactive"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.ends_with("\nPress 'Enter' to exit...")) << r.out;

  ProcessResult answered = box.Run({"-interactive"}, "\nmore ignored\n");
  EXPECT_EQ(answered.status, 0);
}

TEST(StartUp, CreatesEveryLogDirectoryEvenForVersion) {
  AgentSandbox box;
  ASSERT_EQ(box.Run({"-version"}).status, 0);
  // The directories belong to the main log and to the module logs. They are made at start-up,
  // although -version writes no module entry.
  for (const char* dir : {"/opt/tovakagent/log", "/opt/tovakagent/etc/MarvolIN-Agent", "/Applications/tovakagent/log",
                          "/opt/tovakagent/etc/nsclient"}) {
    EXPECT_TRUE(fs::is_directory(box.Host(dir))) << dir;
  }
  // Module log files are opened on their first entry only.
  EXPECT_FALSE(fs::exists(box.Host("/opt/tovakagent/etc/nsclient/nsclient.log")));
}

TEST(StartUp, UncreatableLogDirectoryStopsWithStatusTwo) {
  for (const char* blocked : {"/opt/tovakagent/log", "/opt/tovakagent/etc/nsclient"}) {
    AgentSandbox box;
    // A plain file in the way stops directory creation for every user, root included.
    WriteAll(box.Host(blocked), "a file where a directory belongs");
    ProcessResult r = box.Run({"-version"});
    EXPECT_EQ(r.status, 2) << blocked;
    EXPECT_FALSE(r.err.empty()) << blocked;
    // The version text must not appear: start-up stops before the flag is answered.
    EXPECT_EQ(r.out.find("Current TovakAgent"), std::string::npos) << blocked;
  }
}

TEST(StartUp, FullLogRotatesAndTheBackupIsCompressedBeforeExit) {
  AgentSandbox box;
  fs::create_directories(box.Host("/opt/tovakagent/log"));
  // 576 bytes short of 1 MiB: room for the short start-up notice, but not for an entry that
  // carries the 1000 character name.
  std::string old_content(1048000, 'x');
  // Ends the filler as a line of its own, so the notice appended to it starts on a new one.
  old_content.back() = '\n';
  WriteAll(box.LogPath(), old_content);
  // A long name makes the state-bearing entries long enough to cross the limit.
  box.WriteState(R"({"MachineID":"m-1","Name":")" + std::string(1000, 'n') + R"("})");
  ASSERT_EQ(box.Run({}).status, 0);

  std::vector<std::string> backups;
  for (const auto& e : fs::directory_iterator(box.Host("/opt/tovakagent/log"))) backups.push_back(e.path().filename());
  std::regex backup_name(R"(tovakagent-updater\.bin-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.\d{3}\.log\.gz)");
  // Exactly the live log and one backup. The directory is read after the program has ended, so an
  // unfinished compression would show up as a wrong name or an extra file.
  ASSERT_EQ(backups.size(), 2u);
  int compressed = 0;
  for (const auto& name : backups) compressed += std::regex_match(name, backup_name);
  EXPECT_EQ(compressed, 1);
  // The live file starts with the entry that did not fit.
  EXPECT_EQ(Messages(box.LogLines()).front(), "Fixing UpdateChannel state");
}

}  // namespace
}  // namespace tovak::testing
