/*
 * Starts, feeds, watches and reaps child processes for the tests. RunProcess uses fork and three
 * pipes, because it must pass input and collect both outputs at once. SpawnBackground and
 * RunKilledAfter go through posix_spawn with output sent to a file, so nothing has to read while
 * the child runs. A background child stays the caller's to reap, through WaitForExit or
 * StopProcess.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace tovak::testing {
namespace {

// A command line and an environment as the exec functions take them.
class ExecArgs {
 public:
  // Both string vectors are filled before any pointer is taken, since a growing vector may move
  // its strings. The pointers lead into this object, so it must outlive the call that uses them.
  ExecArgs(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) : args_(argv) {
    for (const auto& [k, v] : env) env_strings_.push_back(k + "=" + v);
    for (auto& a : args_) argv_.push_back(a.data());
    for (auto& e : env_strings_) envp_.push_back(e.data());
    argv_.push_back(nullptr);
    envp_.push_back(nullptr);
  }
  char** argv() { return argv_.data(); }
  char** envp() { return envp_.data(); }

 private:
  std::vector<std::string> args_, env_strings_;
  std::vector<char*> argv_, envp_;
};

// Starts argv with standard input from /dev/null and standard output and
// error into output_path; posix_spawn's error number, 0 when it started.
int SpawnWithOutput(char** argv, char** envp, const std::string& output_path, pid_t* pid) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Comes after the open of standard output, so both streams share one file description and one
  // offset and do not overwrite each other.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  // posix_spawn does not search PATH, so argv[0] must be a path.
  int rc = ::posix_spawn(pid, argv[0], &actions, nullptr, argv, envp);
  posix_spawn_file_actions_destroy(&actions);
  return rc;
}

}  // namespace

ProcessResult RunProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                         const std::string& stdin_text, int timeout_seconds) {
  int in[2], out[2], err[2];
  // Close-on-exec keeps the original pipe ends out of the new program; the copies dup2 makes do
  // not carry the flag. A failure here returns the default result, with status -1.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return {};

  // Built before the fork, so the child allocates nothing between fork and exec.
  ExecArgs exec_args(argv, env);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::execve(exec_args.argv()[0], exec_args.argv(), exec_args.envp());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);

  ProcessResult result;
  size_t written = 0;
  int in_fd = in[1];
  // With no input the pipe is closed at once, so a child that reads standard input sees its end.
  if (stdin_text.empty()) {
    ::close(in_fd);
    in_fd = -1;
  }
  ::signal(SIGPIPE, SIG_IGN);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  bool out_open = true, err_open = true;
  bool exited = false;
  int wstatus = 0;
  // Stop at the child's exit, not at the pipes' end: a grandchild it left
  // running may hold them open.
  while ((out_open || err_open) && !exited) {
    exited = ::waitpid(pid, &wstatus, WNOHANG) == pid;
    pollfd fds[3];
    int n = 0;
    if (out_open) fds[n++] = {out[0], POLLIN, 0};
    if (err_open) fds[n++] = {err[0], POLLIN, 0};
    if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
    // The wait is capped at 50 ms so the loop gets back to waitpid even when the pipes are silent.
    // Once the child has exited, poll only picks up what is ready.
    int ready = ::poll(fds, static_cast<nfds_t>(n), exited ? 0 : 50);
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      break;
    }
    if (ready <= 0) continue;
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == in_fd) {
        ssize_t w = ::write(in_fd, stdin_text.data() + written, stdin_text.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        // A child that stops reading early makes the write fail with EPIPE, as SIGPIPE is ignored;
        // the rest of the input is then dropped and the run goes on.
        if (w < 0 || written == stdin_text.size()) {
          ::close(in_fd);
          in_fd = -1;
        }
        continue;
      }
      char buf[8192];
      ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
      std::string& sink = fds[i].fd == out[0] ? result.out : result.err;
      if (r > 0) {
        sink.append(buf, static_cast<size_t>(r));
      } else if (r == 0 || errno != EINTR) {
        (fds[i].fd == out[0] ? out_open : err_open) = false;
      }
    }
  }
  if (in_fd >= 0) ::close(in_fd);
  // Whatever the child wrote before exiting is still in the pipes.
  for (int fd : {out[0], err[0]}) {
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    // The descriptor is non-blocking now, so the loop ends when the pipe is empty even if a
    // grandchild still holds the write end.
    char buf[8192];
    ssize_t r;
    while ((r = ::read(fd, buf, sizeof buf)) > 0) (fd == out[0] ? result.out : result.err).append(buf, static_cast<size_t>(r));
    ::close(fd);
  }
  // Reached without an exit status after a timeout kill, or when both outputs closed before the
  // exit was seen.
  if (!exited) ::waitpid(pid, &wstatus, 0);
  // A child killed by SIGKILL (9) gives 137, as in a shell.
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return result;
}

pid_t SpawnBackground(const std::vector<std::string>& argv, const std::string& output_path) {
  ExecArgs exec_args(argv, {});
  pid_t pid = -1;
  // The environment half of exec_args stays unused; the child gets this process's own environ.
  int rc = SpawnWithOutput(exec_args.argv(), environ, output_path, &pid);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  return pid;
}

bool WaitForExit(pid_t pid, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    // Success also reaps the child, so its pid must not be waited for or signalled afterwards.
    if (::waitpid(pid, &status, WNOHANG) == pid) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

void StopProcess(pid_t pid, std::chrono::milliseconds limit) {
  ::kill(pid, SIGTERM);
  if (!WaitForExit(pid, limit)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}

int RunKilledAfter(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                   std::chrono::microseconds kill_after, bool* killed) {
  ExecArgs exec_args(argv, env);
  pid_t pid = -1;
  int spawned = SpawnWithOutput(exec_args.argv(), exec_args.envp(), "/dev/null", &pid);
  *killed = false;
  if (spawned != 0) return -1;
  auto deadline = std::chrono::steady_clock::now() + kill_after;
  int status = 0;
  // Zero means the child is still running. A child that ends by itself leaves the loop here,
  // already reaped and with *killed still false.
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      *killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
      break;
    }
    // Short steps keep the kill close to the requested moment, which is given in microseconds.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string Gzipped(const std::string& data) {
  // -n leaves the name and time out of the gzip header, so equal data gives equal bytes from the
  // same gzip.
  ProcessResult r = RunProcess({"/bin/gzip", "-6", "-n", "-c"}, {{"PATH", "/usr/bin:/bin"}}, data);
  if (r.status != 0) throw std::runtime_error("gzip failed: " + r.err);
  return r.out;
}

}  // namespace tovak::testing
