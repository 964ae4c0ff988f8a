/*
 * Starts a node exporter on a loopback port and reads its metrics over a small hand-written HTTP
 * client. The constructor picks the port, spawns the process and polls /metrics until it answers,
 * so a constructed object is ready for Scrape. The child's output goes to a file in the object's
 * own directory, and its text is added to the error when start or scrape fails.
 */
#include "support/node_exporter.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/process.h"

namespace tovak::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kNodeExporter = "/usr/bin/prometheus-node-exporter";

// A port nobody listens on right now: the kernel's pick for a socket bound to port 0.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  // The port is free again from here until the exporter binds it, so another process can take it
  // first.
  if (fd >= 0) ::close(fd);
  if (!ok) throw std::runtime_error("cannot find a free port on 127.0.0.1");
  return ntohs(addr.sin_port);
}

// GET path over plain HTTP/1.0; the body, or nothing when the connection failed.
bool HttpGet(int port, const std::string& path, std::string* body) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  std::string answer;
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  ok = ok && ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
  char buffer[65536];
  // HTTP/1.0 without keep-alive has the server close after its answer, so reading to the end of
  // the stream gets the whole body.
  for (ssize_t n; ok && (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  size_t head_end = answer.find("\r\n\r\n");
  // False means no usable answer yet, which the constructor retries; an answer with another status
  // than 200 throws instead.
  if (!ok || !answer.starts_with("HTTP/1.") || head_end == std::string::npos) return false;
  // In "HTTP/1.0 200 OK" the version and the space fill positions 0 to 8, so the status code is
  // the three characters from 9.
  if (answer.substr(9, 3) != "200") throw std::runtime_error("node exporter answered: " + answer.substr(0, head_end));
  *body = answer.substr(head_end + 4);
  return true;
}

}  // namespace

NodeExporter::NodeExporter(const std::string& textfile_dir) : port_(FreePort()) {
  std::vector<std::string> args = {kNodeExporter,
                                   "--web.listen-address=127.0.0.1:" + std::to_string(port_),
                                   "--collector.disable-defaults",
                                   "--collector.textfile",
                                   "--collector.textfile.directory=" + textfile_dir};
  pid_ = SpawnBackground(args, dir_.Join("output.txt"));
  // Ready once it answers; an exporter that ended (the port taken meanwhile) fails the test.
  auto deadline = std::chrono::steady_clock::now() + 60s;
  std::string ignored;
  while (!HttpGet(port_, "/metrics", &ignored)) {
    int status = 0;
    // This also reaps an exporter that ended, so StopProcess is called only for one still running.
    bool exited = ::waitpid(pid_, &status, WNOHANG) == pid_;
    if (exited || std::chrono::steady_clock::now() > deadline) {
      // The destructor does not run when the constructor throws, so the child has to be stopped
      // here.
      if (!exited) StopProcess(pid_, 10s);
      pid_ = -1;
      throw std::runtime_error("the node exporter did not start: " + Output());
    }
    std::this_thread::sleep_for(20ms);
  }
}

NodeExporter::~NodeExporter() {
  if (pid_ > 0) StopProcess(pid_, 10s);
}

std::string NodeExporter::Scrape() const {
  std::string body;
  if (!HttpGet(port_, "/metrics", &body)) throw std::runtime_error("the node exporter did not answer: " + Output());
  return body;
}

std::string NodeExporter::Output() const { return ReadAll(dir_.Join("output.txt")); }

}  // namespace tovak::testing
