/*
 * Runs a Python HTTP backend as a child process for a test and talks to it through files in a
 * temporary directory. The constructor locates the source tree, starts the script and waits for
 * ready.json, which supplies the URL, port and CA file. After that, SetRoutes replaces the routes
 * file, while Requests and Log read back what the child has written. The child lives until Stop or
 * the destructor.
 */
#include "support/fake_backend.h"

#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/process.h"

namespace tovak::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kPython = "/usr/bin/python3";

bool HoldsFakeBackend(const fs::path& dir) {
  std::error_code ec;
  return fs::exists(dir / "testing" / "fake_backend.py", ec);
}

// The source directory a build directory was configured from, or "".
std::string SourceOfBuildDir(const fs::path& dir) {
  // A directory without a cache file gives a stream that fails at once, so the loop is skipped and
  // the result is empty.
  std::ifstream cache(dir / "CMakeCache.txt");
  const std::string key = "CMAKE_HOME_DIRECTORY:INTERNAL=";
  for (std::string line; std::getline(cache, line);) {
    if (line.starts_with(key)) return line.substr(key.size());
  }
  return "";
}

// Tries each directory itself, then the source its CMake cache names, so an out-of-tree build is
// found too: from /b/tests it checks /b/tests, /b and then /. The root is its own parent, so
// without the break the loop would never end.
std::string FindUpwards(fs::path dir) {
  for (; !dir.empty(); dir = dir.parent_path()) {
    if (HoldsFakeBackend(dir)) return dir.string();
    std::string source = SourceOfBuildDir(dir);
    if (!source.empty() && HoldsFakeBackend(source)) return source;
    if (dir == dir.root_path()) break;
  }
  return "";
}

}  // namespace

// The environment variable wins and is taken unchecked; the compiled-in path counts only if the
// script is there, so a moved tree falls through to the search.
std::string SourceDir() {
  const char* from_env = std::getenv("TOVAK_SOURCE_DIR");
  if (from_env != nullptr && *from_env != '\0') return from_env;
#ifdef TOVAK_SOURCE_DIR
  if (HoldsFakeBackend(TOVAK_SOURCE_DIR)) return TOVAK_SOURCE_DIR;
#endif
  std::error_code ec;
  // On an error these calls give an empty path, for which FindUpwards returns an empty string.
  for (const fs::path& start : {fs::current_path(ec), fs::read_symlink("/proc/self/exe", ec).parent_path()}) {
    std::string found = FindUpwards(start);
    if (!found.empty()) return found;
  }
  throw std::runtime_error("cannot find the source directory; set TOVAK_SOURCE_DIR");
}

FakeBackend::FakeBackend(std::string client_cert_mode, std::vector<std::string> extra_args) {
  std::vector<std::string> args = {kPython, SourceDir() + "/testing/fake_backend.py", "--dir", dir(),
                                   "--client-cert", client_cert_mode};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  std::string output = dir_.Join("output.txt");
  pid_ = SpawnBackground(args, output);

  std::string ready = dir_.Join("ready.json");
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!fs::exists(ready)) {
    int status = 0;
    // A child that has exited is reaped here, so its pid must not be signalled again; only one
    // still running at the deadline is stopped. The destructor does not run when a constructor
    // throws, so this has to happen before the throw.
    bool exited = ::waitpid(pid_, &status, WNOHANG) == pid_;
    if (exited || std::chrono::steady_clock::now() > deadline) {
      if (!exited) Stop();
      pid_ = -1;
      throw std::runtime_error("the fake backend did not start: " + ReadAll(output));
    }
    std::this_thread::sleep_for(10ms);
  }
  nlohmann::json info = nlohmann::json::parse(ReadAll(ready));
  url_ = info.at("url").get<std::string>();
  port_ = info.at("port").get<int>();
  ca_file_ = info.at("ca").get<std::string>();
}

FakeBackend::~FakeBackend() { Stop(); }

void FakeBackend::Stop() {
  if (pid_ <= 0) return;
  StopProcess(pid_, 10s);
  pid_ = -1;
}

// The rename swaps the file in one step, so a reader sees either the old routes or the new ones,
// never half of them.
void FakeBackend::SetRoutes(const nlohmann::json& routes) const {
  std::string path = dir_.Join("routes.json");
  std::string temporary = path + ".new";
  WriteAll(temporary, routes.dump());
  fs::rename(temporary, path);
}

std::vector<nlohmann::json> FakeBackend::Requests() const {
  std::vector<nlohmann::json> requests;
  std::istringstream lines(ReadAll(dir_.Join("requests.jsonl")));
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) requests.push_back(nlohmann::json::parse(line));
  }
  return requests;
}

std::string FakeBackend::Log() const { return ReadAll(dir_.Join("backend.log")); }

// With an existing key no new one is generated and key_path gets no key, though its directory is
// still created. A not_after date takes precedence over valid_days.
void FakeBackend::MakeMachineCert(const std::string& cert_path, const std::string& key_path,
                                  const MachineCertOptions& options) const {
  std::vector<std::string> args = {kPython, SourceDir() + "/testing/pki.py", "machine",
                                   options.ca_dir.empty() ? pki_dir() : options.ca_dir,
                                   "--cn", options.cn, "--not-before", options.not_before,
                                   "--out-cert", cert_path};
  if (options.existing_key.empty()) {
    args.insert(args.end(), {"--key-type", options.key_type});
    if (!key_path.empty()) args.insert(args.end(), {"--out-key", key_path});
  } else {
    args.insert(args.end(), {"--key", options.existing_key});
  }
  if (!options.not_after.empty()) {
    args.insert(args.end(), {"--not-after", options.not_after});
  } else {
    args.insert(args.end(), {"--valid-days", std::to_string(options.valid_days)});
  }
  if (options.with_chain) args.push_back("--with-chain");
  fs::create_directories(fs::path(cert_path).parent_path());
  if (!key_path.empty()) fs::create_directories(fs::path(key_path).parent_path());
  ProcessResult result = RunProcess(args, {{"PATH", "/usr/bin:/bin"}});
  if (result.status != 0) throw std::runtime_error("pki.py machine failed: " + result.err);
}

}  // namespace tovak::testing
