#include "base/shell.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tovak::base {
namespace {

constexpr char kBash[] = "/bin/bash";

// Closes a descriptor on every way out.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void Reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// Moves a descriptor to 3 or above, so that placing the child's 0, 1 and 2
// never overwrites another pipe end when the caller runs with those closed.
int AboveStdio(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

Error MakePipe(Fd* read_end, Fd* write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return ErrnoError("pipe", errno);
  int r = AboveStdio(fds[0]);
  int w = AboveStdio(fds[1]);
  if (r < 0 || w < 0) {
    int e = errno;
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
    return ErrnoError("pipe", e);
  }
  read_end->Reset(r);
  write_end->Reset(w);
  return Error();
}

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

// Starts the shell with stdin on /dev/null and stdout/stderr on the pipes.
// Only the three standard descriptors reach it, and every signal starts at
// its default with none blocked, whatever the calling thread has set.
Error Spawn(const std::string& command, int out_fd, int err_fd, pid_t* pid) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attr);
  ::posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  ::posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setsigdefault(&attr, &all);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::string arg0 = kBash, arg1 = "-c", arg2 = command;
  char* argv[] = {arg0.data(), arg1.data(), arg2.data(), nullptr};
  int rc = ::posix_spawn(pid, kBash, &actions, &attr, argv, environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  if (rc != 0) return ErrnoError(std::string("fork/exec ") + kBash, rc);
  return Error();
}

Error Reap(pid_t pid, ShellOutcome* outcome) {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return ErrnoError("wait", errno);
  if (WIFEXITED(status)) outcome->exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) outcome->signal = WTERMSIG(status);
  return Error();
}

}  // namespace

Error ShellOutcome::Failure() const {
  if (error) return error;
  if (!started) return Error("shell not started");
  if (signal != 0) return Error("signal: " + SignalName(signal));
  if (exit_status != 0) return Error("exit status " + std::to_string(exit_status));
  return Error();
}

ShellOutcome RunBashCommand(const std::string& command) {
  ShellOutcome outcome;
  Fd out_read, out_write, err_read, err_write;
  if (Error err = MakePipe(&out_read, &out_write)) {
    outcome.error = err;
    return outcome;
  }
  if (Error err = MakePipe(&err_read, &err_write)) {
    outcome.error = err;
    return outcome;
  }
  pid_t pid = 0;
  if (Error err = Spawn(command, out_write.get(), err_write.get(), &pid)) {
    outcome.error = err;
    return outcome;
  }
  outcome.started = true;
  // Our copies of the write ends must go, or the pipes would never end.
  out_write.Reset();
  err_write.Reset();

  Fd pid_fd(OpenPidFd(pid));
  bool out_open = true, err_open = true, ended = false;
  while ((out_open || err_open) && !ended) {
    pollfd fds[3];
    nfds_t n = 0;
    if (out_open) fds[n++] = {out_read.get(), POLLIN, 0};
    if (err_open) fds[n++] = {err_read.get(), POLLIN, 0};
    if (pid_fd.get() >= 0) fds[n++] = {pid_fd.get(), POLLIN, 0};
    int ready = ::poll(fds, n, pid_fd.get() >= 0 ? -1 : 20);
    if (ready < 0 && errno != EINTR) {
      outcome.error = ErrnoError("poll", errno);
      break;
    }
    for (nfds_t i = 0; ready > 0 && i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == out_read.get()) out_open = ReadChunk(out_read.get(), &outcome.out);
      if (fds[i].fd == err_read.get()) err_open = ReadChunk(err_read.get(), &outcome.err);
      if (fds[i].fd == pid_fd.get()) ended = true;
    }
    if (pid_fd.get() < 0 && !ended) {
      // Look without reaping: the status is collected once, below.
      siginfo_t info{};
      ended = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
    }
  }
  // The shell has ended (or closed both outputs): whatever it wrote is in the pipes.
  if (out_open) Drain(out_read.get(), &outcome.out);
  if (err_open) Drain(err_read.get(), &outcome.err);
  if (Error err = Reap(pid, &outcome); err && !outcome.error) outcome.error = err;
  return outcome;
}

CheckedShellRun RunBashChecked(const std::string& command) {
  ShellOutcome run = RunBashCommand(command);
  if (Error err = run.Failure()) return {false, err, ""};
  // Text on standard error fails the check even at exit status 0, with an empty Error.
  if (!run.err.empty()) return {false, Error(), ""};
  return {true, Error(), std::move(run.out)};
}

std::string ShellWord(const std::string& path) {
  bool plain = !path.empty() && path.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._-") ==
                                    std::string::npos;
  if (plain) return path;
  std::string quoted = "'";
  // A single quote closes the quoting, is escaped, then reopens it: a'b becomes 'a'\''b'.
  for (char c : path) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

}  // namespace tovak::base
