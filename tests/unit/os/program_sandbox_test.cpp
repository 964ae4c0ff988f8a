// The program runner where a sandbox or chroot lacks what a start usually
// uses: /dev/null, or both close_range(2) and /proc. Each case runs in a
// child with a private mount namespace (tmpfs over /dev or /proc) and, where
// asked, a seccomp filter refusing close_range; the host's own stay as they are.
#include "os/program.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstddef>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "os/shell.h"
#include "os/test_seams.h"
#include "support/temp_dir.h"

namespace tovak::os {
namespace {

constexpr int kSandboxNotMade = 64;

struct RunnerSandbox {
  std::string name;
  bool no_dev = false;
  bool no_proc = false;
  int close_range_errno = 0;  // 0: allowed
};

void PrintTo(const RunnerSandbox& box, std::ostream* os) { *os << box.name; }

#if defined(__x86_64__)
constexpr unsigned kSeccompArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kSeccompArch = AUDIT_ARCH_AARCH64;
#endif

bool RefuseCloseRange(int errnum) {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kSeccompArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_close_range, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<unsigned>(errnum)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

bool HideUnderTmpfs(const char* dir) { return ::mount("tovak-empty", dir, "tmpfs", 0, nullptr) == 0; }

// Runs fn in a child inside the sandbox; what it returned, or nullopt when
// the sandbox could not be made here.
std::optional<std::string> InSandbox(const RunnerSandbox& box, const std::function<std::string()>& fn) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    bool made = ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                (!box.no_dev || HideUnderTmpfs("/dev")) && (!box.no_proc || HideUnderTmpfs("/proc")) &&
                (box.close_range_errno == 0 || RefuseCloseRange(box.close_range_errno));
    if (!made) ::_exit(kSandboxNotMade);
    std::string said = fn();
    for (size_t at = 0; at < said.size();) {
      ssize_t n = ::write(fds[1], said.data() + at, said.size() - at);
      if (n <= 0) ::_exit(1);
      at += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string heard;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    heard.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == kSandboxNotMade) return std::nullopt;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  return heard;
}

std::string DescribeRun(const ProgramOutcome& run) {
  return "started=" + std::to_string(run.started) + " failure=" + run.Failure().text() + " out=" + run.out +
         " err=" + run.err + "\n";
}

const RunnerSandbox kSandboxes[] = {
    {"the host"},
    {"no /dev", true, false, 0},
    {"no /proc", false, true, 0},
    {"no /proc, close_range not implemented", false, true, ENOSYS},
    {"no /proc, close_range refused", false, true, EPERM},
    {"no /dev, no /proc, no close_range", true, true, ENOSYS},
};

class ProgramSandbox : public ::testing::TestWithParam<RunnerSandbox> {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  }

  // The outcomes fn describes, run in this case's sandbox.
  std::string Run(const std::function<std::string()>& fn) {
    std::optional<std::string> said = InSandbox(GetParam(), fn);
    if (!said) ADD_FAILURE() << "no private mount namespace or seccomp filter here";
    return said.value_or("");
  }
};

// The shell starts with empty standard input, and a descriptor this process
// keeps open without close-on-exec does not reach it.
TEST_P(ProgramSandbox, ACapturedRunStartsWithOnlyTheStandardStreams) {
  std::string said = Run([] {
    int inherited = ::dup(STDERR_FILENO);  // no close-on-exec
    if (inherited < 0) return std::string("dup failed");
    std::string fd = std::to_string(inherited);
    return DescribeRun(RunBashCommand("read -r line; echo read=$?; : >&" + fd + " && echo fd " + fd + " reached bash"));
  });
  // The redirection to the closed descriptor fails the last command.
  EXPECT_EQ(said.substr(0, said.find(" err=")), "started=1 failure=exit status 1 out=read=1\n");
  EXPECT_NE(said.find(": Bad file descriptor"), std::string::npos) << said;
}

// Output that is not captured needs /dev/null: its absence is the reason
// given, not the program.
TEST_P(ProgramSandbox, ADiscardedRunNeedsDevNullAndSaysSo) {
  std::string said = Run([] {
    return DescribeRun(RunProgram({"/bin/sh", "-c", "echo out; echo err >&2"})) +
           DescribeRun(RunProgram({"true"}, {.search_path = true}));
  });
  if (GetParam().no_dev) {
    EXPECT_EQ(said,
              "started=0 failure=fork/exec /bin/sh: cannot open /dev/null for the discarded output: no such file or "
              "directory out= err=\n"
              "started=0 failure=exec: \"true\": cannot open /dev/null for the discarded output: no such file or "
              "directory out= err=\n");
  } else {
    EXPECT_EQ(said, "started=1 failure= out= err=\nstarted=1 failure= out= err=\n");
  }
}

// A program that is not there is still reported as missing, found on PATH
// (the C library's search and the test seam's) or named by its path.
TEST_P(ProgramSandbox, AMissingProgramIsStillNamedAsMissing) {
  testing::TempDir empty;
  std::string said = Run([&empty] {
    std::string out = DescribeRun(RunProgram({"tovak-no-such-tool"}, {.search_path = true, .capture_output = true}));
    out += DescribeRun(RunProgram({empty.Join("missing")}, {.capture_output = true}));
    ScopedTestSeam path("PATH", empty.path() + ":/usr/bin:/bin");
    return out + DescribeRun(RunProgram({"tovak-no-such-tool"}, {.search_path = true, .capture_output = true}));
  });
  EXPECT_EQ(said,
            "started=0 failure=exec: \"tovak-no-such-tool\": no such file or directory out= err=\n"
            "started=0 failure=fork/exec " + empty.Join("missing") + ": no such file or directory out= err=\n"
            "started=0 failure=exec: \"tovak-no-such-tool\": no such file or directory out= err=\n");
}

std::string SandboxTestName(const ::testing::TestParamInfo<RunnerSandbox>& param) {
  std::string name;
  for (char c : param.param.name) {
    if (std::isalnum(static_cast<unsigned char>(c))) name += c;
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Sandboxes, ProgramSandbox, ::testing::ValuesIn(kSandboxes), SandboxTestName);

}  // namespace
}  // namespace tovak::os
