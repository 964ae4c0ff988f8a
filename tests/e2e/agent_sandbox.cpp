#include "e2e/agent_sandbox.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <cstdlib>

#include <gtest/gtest.h>
#include <filesystem>
#include <sstream>

namespace tovak::testing {

AgentSandbox::AgentSandbox() {
  namespace fs = std::filesystem;
  // copy_file does not create parent directories, so bin must exist first; etc is where WriteState
  // puts its file.
  fs::create_directories(Host("/opt/tovakagent/bin"));
  fs::create_directories(Host("/opt/tovakagent/etc"));
  fs::copy_file(TOVAK_AGENT_BINARY, ProgramPath(), fs::copy_options::overwrite_existing);
  const char* path = std::getenv("PATH");
  env = {
      {"PATH", path != nullptr ? path : "/usr/bin:/bin"},
      {"TZ", "UTC"},
      {"TOVAK_TEST_ROOT", root()},
      {"TOVAK_TEST_ENVIRONMENT", "LOCAL"},
      {"TOVAK_TEST_BACKEND_URL", "https://127.0.0.1:9"},
      {"TOVAK_TEST_UPDATE_URL", "https://127.0.0.1:9"},
      // Small enough for quick retries, large enough that a TLS handshake under
      // a sanitizer fits in the scaled connection limit.
      {"TOVAK_TEST_TIME_SCALE", "0.05"},
  };
  // Sanitizer settings of the test build reach the program too.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
    // An unset variable stays out of the map rather than becoming an empty value.
    if (const char* v = std::getenv(name)) env[name] = v;
  }
}

void AgentSandbox::WriteState(const std::string& content) const {
  WriteAll(Host("/opt/tovakagent/etc/.machine_state"), content);
}

std::string AgentSandbox::ReadState() const { return ReadAll(Host("/opt/tovakagent/etc/.machine_state")); }

ProcessResult AgentSandbox::Run(const std::vector<std::string>& args, const std::string& stdin_text) const {
  std::vector<std::string> argv{ProgramPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProcess(argv, env, stdin_text);
}

ProcessResult AgentSandbox::RunIntoPassLimit() {
  env["TOVAK_TEST_TIME_SCALE"] = "0.002";
  const std::string lock_path = Host("/opt/tovakagent/etc/.pass.lock");
  int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  EXPECT_GE(lock, 0) << lock_path;
  EXPECT_EQ(::flock(lock, LOCK_EX), 0);
  ProcessResult r = Run({});
  ::close(lock);
  return r;
}

std::vector<nlohmann::ordered_json> AgentSandbox::LogLines() const {
  std::vector<nlohmann::ordered_json> lines;
  std::istringstream in(ReadAll(LogPath()));
  // parse throws on a line that is not JSON, so a malformed log line fails the calling test.
  for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::ordered_json::parse(line));
  return lines;
}

std::vector<std::string> Messages(const std::vector<nlohmann::ordered_json>& lines) {
  std::vector<std::string> out;
  // A line without "msg" yields an empty string, which keeps positions equal to those of the log
  // lines.
  for (const auto& l : lines) out.push_back(l.value("msg", ""));
  return out;
}

}  // namespace tovak::testing
