// HTTP/2 is negotiated with a server that offers it (nghttpd); the fake
// backend, which offers only HTTP/1.1, is covered in http_client_test.cpp.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <csignal>
#include <thread>

#include "backend/http_client.h"
#include "client_test_support.h"
#include "support/process.h"
#include "support/temp_dir.h"

// POSIX leaves the declaration of environ to the program; it is passed on so that nghttpd inherits
// this process's environment.
extern char** environ;

namespace tovak::backend {
namespace {

using namespace std::chrono_literals;

constexpr const char* kNghttpd = "/usr/sbin/nghttpd";

// Port 0 in the zeroed address makes the kernel choose an unused port, which getsockname reports
// in network byte order. The socket is closed before returning so that nghttpd can bind the number
// itself.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A completed TCP connection is enough to show that the server listens; no TLS is attempted, so
// the certificate plays no part.
bool Accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// nghttpd serving a directory over TLS with a certificate of the test PKI.
class Nghttpd {
 public:
  Nghttpd(const std::string& docroot, const std::string& pki, const std::string& log) : port_(FreePort()) {
    std::vector<std::string> args = {kNghttpd, "-d", docroot, "--address=127.0.0.1", std::to_string(port_),
                                     pki + "/server.key", pki + "/server.pem"};
    std::vector<char*> argv;
    // These pointers lead into the strings of args, so args must not change or go away before the
    // spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Standard output must already be the log here, since the duplicate refers to whatever
    // descriptor 1 is at that moment.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    if (::posix_spawn(&pid_, kNghttpd, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // Starting takes time, so the port is polled every 10 ms for up to 20 s, and not at all if the
    // spawn failed. Running out of time is not reported here; it shows up as a failed request in
    // the test.
    for (auto deadline = std::chrono::steady_clock::now() + 20s;
         pid_ > 0 && !Accepts(port_) && std::chrono::steady_clock::now() < deadline;) {
      std::this_thread::sleep_for(10ms);
    }
  }
  ~Nghttpd() {
    // A pid of -1 passed to kill would signal every process this user may signal, so a failed
    // spawn must stop here.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }

 private:
  int port_;
  pid_t pid_ = -1;
};

class Http2Test : public ClientTest {};

TEST_F(Http2Test, NegotiatedWithAServerThatOffersIt) {
  if (::access(kNghttpd, X_OK) != 0) GTEST_SKIP() << "nghttpd (nghttp2-server) is not installed";
  testing::TempDir dir;
  std::string pki = dir.Join("pki");
  std::string pki_tool = testing::SourceDir() + "/testing/pki.py";
  for (const char* what : {"ca", "server"}) {
    testing::ProcessResult made = testing::RunProcess({"/usr/bin/python3", pki_tool, what, pki}, {{"PATH", "/usr/bin:/bin"}});
    ASSERT_EQ(made.status, 0) << made.err;
  }
  testing::WriteAll(dir.Join("docroot/hello.json"), R"({"enabled":true})");
  Nghttpd server(dir.Join("docroot"), pki, dir.Join("nghttpd.log"));
  os::ScopedTestSeam trust("SSL_CERT_FILE", pki + "/ca.pem");

  // The request carries "Connection: close" on HTTP/1.1; an HTTP/2 server
  // refuses a request with that header, so an answer shows it was left out.
  Request request{.url = server.url() + "/hello.json"};
  auto [response, err] = ConfigureClientBase().Do(request);
  ASSERT_FALSE(err) << err.text() << "\n" << testing::ReadAll(dir.Join("nghttpd.log"));
  EXPECT_EQ(response.http_version, "HTTP/2");
  // HTTP/2 sends no reason phrase, so the client has to supply the OK itself.
  EXPECT_EQ(response.status, "200 OK");
  EXPECT_EQ(response.body, R"({"enabled":true})");
}

}  // namespace
}  // namespace tovak::backend
