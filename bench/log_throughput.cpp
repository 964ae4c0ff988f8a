// Writes entries through the agent log (rotation and gzip on, teed to
// standard output) and reports:
// - entries per second, of elapsed time and of the writing thread's own
//   processor time (which a machine loaded by other work does not distort);
// - how long the writes that rotated the file kept the writer, less the time
//   the writer only waited for a processor (the kernel's run-queue delay).
//
//   bench_log_throughput ENTRIES RESULT_FILE
//
// The log goes under TOVAK_TEST_ROOT like the agent's own.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "log/agent_log.h"
#include "records/agent_state.h"

namespace {

using Steady = std::chrono::steady_clock;

const tovak::records::AgentState kState{"m-1", true, "web01", "beta"};

void WriteEntry() { tovak::log::Log(tovak::log::Level::kInfo, "Run ENABLED module: hello-world", tovak::log::kCoreModule); }

double ThreadSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Nanoseconds this thread has waited for a processor so far.
long long RunQueueDelay(int schedstat) {
  char text[128];
  ssize_t n = pread(schedstat, text, sizeof text - 1, 0);
  if (n <= 0) return 0;
  text[n] = '\0';
  long long run = 0, wait = 0;
  return std::sscanf(text, "%lld %lld", &run, &wait) == 2 ? wait : 0;
}

ino_t LiveInode(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

struct Throughput {
  double seconds = 0, cpu_seconds = 0;
};

Throughput MeasureThroughput(long entries) {
  const auto start = Steady::now();
  const double cpu_start = ThreadSeconds();
  for (long i = 0; i < entries; ++i) WriteEntry();
  return {std::chrono::duration<double>(Steady::now() - start).count(), ThreadSeconds() - cpu_start};
}

struct RotationBlock {
  long rotations = 0;
  double longest_us = 0;          // elapsed, less the run-queue delay
  double longest_elapsed_us = 0;  // as the writer saw it
};

// Each write timed on its own; a write after which the live file is a new
// one did the rotation.
RotationBlock MeasureRotations(long entries, const std::string& live) {
  RotationBlock block;
  int schedstat = open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
  ino_t inode = LiveInode(live);
  for (long i = 0; i < entries; ++i) {
    const long long delay_before = RunQueueDelay(schedstat);
    const auto before = Steady::now();
    WriteEntry();
    const double elapsed_us = std::chrono::duration<double, std::micro>(Steady::now() - before).count();
    const double delay_us = static_cast<double>(RunQueueDelay(schedstat) - delay_before) / 1000;
    ino_t now = LiveInode(live);
    if (now == inode) continue;
    inode = now;
    ++block.rotations;
    block.longest_us = std::max(block.longest_us, std::max(0.0, elapsed_us - delay_us));
    block.longest_elapsed_us = std::max(block.longest_elapsed_us, elapsed_us);
  }
  if (schedstat >= 0) close(schedstat);
  return block;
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

  // A pass's entries carry its machine state.
  tovak::log::StateScope pass_state(kState);
  WriteEntry();
  const Throughput throughput = MeasureThroughput(entries);
  // Enough entries for several rotations (one about every 3,000).
  const RotationBlock block = MeasureRotations(std::max(20000L, entries / 10), live);
  tovak::log::AgentLogger().Flush();

  FILE* out = std::fopen(argv[2], "w");
  if (out == nullptr) return 1;
  std::fprintf(out,
               "{\"entries\": %ld, \"entries_per_s\": %.0f, \"entries_per_cpu_s\": %.0f, \"rotations\": %ld, "
               "\"rotation_block_us\": %.1f, \"rotation_elapsed_us\": %.1f}\n",
               entries, entries / throughput.seconds, entries / throughput.cpu_seconds, block.rotations,
               block.longest_us, block.longest_elapsed_us);
  return std::fclose(out) == 0 ? 0 : 1;
}
