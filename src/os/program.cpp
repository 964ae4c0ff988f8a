#include "os/program.h"
#include "os/child_streams.h"
#include "os/files.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>

#ifdef TOVAK_TEST_HOOKS
#include "os/test_seams.h"
#endif

extern char** environ;

namespace tovak::os {
namespace {

// A descriptor that becomes readable when the child ends, or -1 on kernels
// without one (the wait loop then polls with a short period).
int OpenPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) return static_cast<int>(fd);
#endif
  (void)pid;
  return -1;
}

// Reads one chunk; false at end of file or on a read error.
bool ReadChunk(int fd, std::string* sink) {
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      sink->append(buf, static_cast<size_t>(n));
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return true;
    return false;
  }
}

// Takes what is already in a pipe without waiting for its writers to close it.
void Drain(int fd, std::string* sink) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  size_t before;
  do {
    before = sink->size();
    if (!ReadChunk(fd, sink)) return;
  } while (sink->size() != before);
}

std::string SignalName(int sig) {
  const char* description = ::sigdescr_np(sig);
  if (description == nullptr) return "signal " + std::to_string(sig);
  std::string name = description;
  if (!name.empty() && name[0] >= 'A' && name[0] <= 'Z') name[0] = static_cast<char>(name[0] - 'A' + 'a');
  return name;
}

// The PATH the children get and are found through when it is not the
// process's own: only a test's in-process seam sets one.
std::optional<std::string> PathOverride() {
#ifdef TOVAK_TEST_HOOKS
  return TestSeamForTesting("PATH");
#else
  return std::nullopt;
#endif
}

// The children's environment: the process's own, with PATH replaced when
// there is an override.
class ChildEnvironment {
 public:
  explicit ChildEnvironment(const std::optional<std::string>& path) {
    if (!path) return;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      if (std::strncmp(*entry, "PATH=", 5) != 0) entries_.emplace_back(*entry);
    }
    entries_.push_back("PATH=" + *path);
    for (std::string& e : entries_) pointers_.push_back(e.data());
    pointers_.push_back(nullptr);
  }
  char* const* get() const { return pointers_.empty() ? environ : pointers_.data(); }

 private:
  std::vector<std::string> entries_;
  std::vector<char*> pointers_;
};

// The search of execvp over the given PATH: an empty entry is the working
// directory, a name with a slash is not searched, and a candidate that cannot
// be run for want of permission is passed over but named if nothing runs.
int SpawnFoundOn(const std::string& path, pid_t* pid, const std::string& name, const posix_spawn_file_actions_t* actions,
                 const posix_spawnattr_t* attr, char* const argv[], char* const envp[]) {
  if (name.find('/') != std::string::npos) return ::posix_spawn(pid, name.c_str(), actions, attr, argv, envp);
  if (name.empty()) return ENOENT;
  int result = ENOENT;
  for (size_t start = 0;;) {
    size_t end = path.find(':', start);
    std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    int rc = ::posix_spawn(pid, candidate.c_str(), actions, attr, argv, envp);
    if (rc == 0) return 0;
    if (rc == EACCES) {
      result = EACCES;
    } else if (rc != ENOENT && rc != ENOTDIR) {
      return rc;
    }
    if (end == std::string::npos) return result;
    start = end + 1;
  }
}

// What a start failure's text begins with: the program as the caller named it.
std::string StartFailurePrefix(const std::vector<std::string>& args, const ProgramOptions& options) {
  return options.search_path ? "exec: \"" + args[0] + "\"" : "fork/exec " + args[0];
}

// Starts the program with stdin empty and stdout/stderr on the given
// descriptors (-1: /dev/null). Only the three standard descriptors reach it,
// and every signal starts at its default with none blocked, whatever the
// calling thread has set.
base::Error Spawn(const std::vector<std::string>& args, const ProgramOptions& options, int out_fd, int err_fd, pid_t* pid) {
  ChildStreams streams;
  if (base::Error err = streams.Prepare(out_fd, err_fd)) return err.Prefixed(StartFailurePrefix(args, options) + ": ");
  const posix_spawn_file_actions_t* actions = streams.actions();
  posix_spawnattr_t attr;
  ::posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setsigdefault(&attr, &all);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> copies = args;
  std::vector<char*> argv;
  for (std::string& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::optional<std::string> path = PathOverride();
  ChildEnvironment env(path);

  int rc;
  if (!options.search_path) {
    rc = ::posix_spawn(pid, argv[0], actions, &attr, argv.data(), env.get());
  } else if (path) {
    rc = SpawnFoundOn(*path, pid, args[0], actions, &attr, argv.data(), env.get());
  } else {
    rc = ::posix_spawnp(pid, argv[0], actions, &attr, argv.data(), env.get());
  }
  ::posix_spawnattr_destroy(&attr);
  if (rc == 0) return base::Error();
  return base::ErrnoError(StartFailurePrefix(args, options), rc);
}

// Reads both outputs until the program has ended (or closed both), then takes
// what is left in the pipes without waiting for anyone else holding them.
void Collect(pid_t pid, int out_fd, int err_fd, ProgramOutcome* outcome) {
  Descriptor pid_fd(OpenPidFd(pid));
  bool out_open = true, err_open = true, ended = false;
  while ((out_open || err_open) && !ended) {
    pollfd fds[3];
    nfds_t n = 0;
    if (out_open) fds[n++] = {out_fd, POLLIN, 0};
    if (err_open) fds[n++] = {err_fd, POLLIN, 0};
    if (pid_fd.fd >= 0) fds[n++] = {pid_fd.fd, POLLIN, 0};
    int ready = ::poll(fds, n, pid_fd.fd >= 0 ? -1 : 20);
    if (ready < 0 && errno != EINTR) {
      outcome->error = base::ErrnoError("poll", errno);
      break;
    }
    for (nfds_t i = 0; ready > 0 && i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == out_fd) out_open = ReadChunk(out_fd, &outcome->out);
      if (fds[i].fd == err_fd) err_open = ReadChunk(err_fd, &outcome->err);
      if (fds[i].fd == pid_fd.fd) ended = true;
    }
    if (pid_fd.fd < 0 && !ended) {
      // Look without reaping: the status is collected once, afterwards.
      siginfo_t info{};
      ended = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
    }
  }
  if (out_open) Drain(out_fd, &outcome->out);
  if (err_open) Drain(err_fd, &outcome->err);
}

base::Error Reap(pid_t pid, ProgramOutcome* outcome) {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return base::ErrnoError("wait", errno);
  if (WIFEXITED(status)) outcome->exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) outcome->signal = WTERMSIG(status);
  return base::Error();
}

}  // namespace

base::Error ProgramOutcome::Failure() const {
  if (error) return error;
  if (!started) return base::Error("program not started");
  if (signal != 0) return base::Error("signal: " + SignalName(signal));
  if (exit_status != 0) return base::Error("exit status " + std::to_string(exit_status));
  return base::Error();
}

ProgramOutcome RunProgram(const std::vector<std::string>& argv, const ProgramOptions& options) {
  ProgramOutcome outcome;
  if (argv.empty()) {
    outcome.error = base::Error("no program to run");
    return outcome;
  }
  Descriptor out_read, out_write, err_read, err_write;
  if (options.capture_output) {
    if (base::Error err = MakePipe(&out_read, &out_write)) {
      outcome.error = err;
      return outcome;
    }
    if (base::Error err = MakePipe(&err_read, &err_write)) {
      outcome.error = err;
      return outcome;
    }
  }
  pid_t pid = 0;
  if (base::Error err = Spawn(argv, options, out_write.fd, err_write.fd, &pid)) {
    outcome.error = err;
    return outcome;
  }
  outcome.started = true;
  if (options.capture_output) {
    // Our copies of the write ends must go, or the pipes would never end.
    out_write.Reset();
    err_write.Reset();
    Collect(pid, out_read.fd, err_read.fd, &outcome);
  }
  if (base::Error err = Reap(pid, &outcome); err && !outcome.error) outcome.error = err;
  return outcome;
}

}  // namespace tovak::os
