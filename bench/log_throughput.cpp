// Writes entries through the agent log (rotation and gzip on, teed to
// standard output) and reports entries per second and how long the writes
// that rotated the file kept the writer waiting.
//
//   bench_log_throughput ENTRIES RESULT_FILE
//
// The log goes under TOVAK_TEST_ROOT like the agent's own.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/agent_state.h"
#include "log/agent_log.h"

namespace {

using Steady = std::chrono::steady_clock;

// A write slower than this is checked for a rotation (a new live file).
constexpr auto kSlowWrite = std::chrono::microseconds(50);
// Rotations are counted by looking at the live file every so many entries.
constexpr long kProbeEvery = 256;

ino_t LiveInode(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s ENTRIES RESULT_FILE\n", argv[0]);
    return 2;
  }
  const long entries = std::atol(argv[1]);
  const std::string program = "tovakagent-updater.bin";
  if (tovak::base::Error err = tovak::log::SetupAgentLog(program)) {
    std::fprintf(stderr, "%s\n", err.text().c_str());
    return 1;
  }
  const char* root = std::getenv("TOVAK_TEST_ROOT");
  const std::string live = std::string(root ? root : "") + "/opt/tovakagent/log/" + program + ".log";
  tovak::core::AgentState state{"m-1", true, "web01", "beta"};

  tovak::log::Log(4, "log throughput run starting", "tovakagent-core", state);
  ino_t inode = LiveInode(live);
  long rotations = 0;
  Steady::duration max_write{}, max_rotating_write{};
  std::vector<Steady::duration> durations;
  durations.reserve(static_cast<size_t>(entries));

  const auto start = Steady::now();
  for (long i = 0; i < entries; ++i) {
    const auto before = Steady::now();
    tovak::log::Log(4, "Run ENABLED module: hello-world", "tovakagent-core", state);
    const auto took = Steady::now() - before;
    durations.push_back(took);
    max_write = std::max(max_write, took);
    if (took > kSlowWrite || i % kProbeEvery == 0) {
      ino_t now = LiveInode(live);
      if (now != inode) {
        ++rotations;
        inode = now;
        if (took > kSlowWrite) max_rotating_write = std::max(max_rotating_write, took);
      }
    }
  }
  const double seconds = std::chrono::duration<double>(Steady::now() - start).count();
  tovak::log::FlushAll();

  std::sort(durations.begin(), durations.end());
  auto micros = [](Steady::duration d) { return std::chrono::duration<double, std::micro>(d).count(); };
  const double p999 = durations.empty() ? 0 : micros(durations[durations.size() * 999 / 1000]);
  FILE* out = std::fopen(argv[2], "w");
  if (out == nullptr) return 1;
  std::fprintf(out,
               "{\"entries\": %ld, \"seconds\": %.6f, \"entries_per_s\": %.0f, \"rotations\": %ld, "
               "\"max_rotating_write_us\": %.1f, \"max_write_us\": %.1f, \"p999_write_us\": %.1f}\n",
               entries, seconds, entries / seconds, rotations, micros(max_rotating_write), micros(max_write), p999);
  return std::fclose(out) == 0 ? 0 : 1;
}
