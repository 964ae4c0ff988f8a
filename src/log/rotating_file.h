// A size-rotated log file. Entries are appended whole; before an entry would
// make the file too large, the file is renamed to a backup carrying the UTC
// rotation time and a new one is started. Old backups are pruned (by count and
// by the time in their names) and gzip-compressed on a background thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"

namespace tovak::log {

struct RotationSettings {
  std::string path;        // the live file, e.g. ".../tovakagent-updater.bin.log"
  int64_t max_bytes = 0;   // rotate before a write that would make the file larger than this
  int max_backups = 0;     // backups kept (a file and its .gz count once); 0 keeps all
  int max_age_days = 0;    // backups whose name time is older are removed; 0 = no limit
  bool compress = false;   // gzip backups in the background
  // Clock seam; empty means the system clock. Also called from the background
  // thread, so it must be safe to call concurrently.
  std::function<std::chrono::system_clock::time_point()> now;
};

// Whether name is a rotated backup of the live file live_name (both without
// folder), plain or compressed: "app.bin.log" -> "app.bin-<UTC time>.log[.gz]".
bool IsBackupName(std::string_view name, const std::string& live_name);

class RotatingFile {
 public:
  explicit RotatingFile(RotationSettings settings);
  ~RotatingFile();  // finishes background work, closes the file

  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Writes the whole entry or nothing. Thread-safe: entries never interleave.
  base::Error Write(std::string_view bytes);

  // Blocks until pending compression and removal are done, so a process that
  // ends right after it leaves no half-written .gz behind.
  void WaitForBackground();

 private:
  base::Error OpenExistingOrNew(int64_t entry_length);
  base::Error Rotate();
  base::Error OpenNew();
  base::Error WriteWhole(std::string_view bytes);
  void Close();

  void SignalBackground();
  void BackgroundLoop();
  void CleanUpBackups() const;

  const RotationSettings settings_;
  const std::function<std::chrono::system_clock::time_point()> now_;

  std::mutex write_mutex_;  // guards the members below up to the background ones
  int fd_ = -1;
  int64_t size_ = 0;
  bool cleanup_started_ = false;

  std::mutex background_mutex_;
  std::condition_variable work_signal_;
  std::condition_variable idle_signal_;
  std::thread background_;
  bool work_pending_ = false;
  bool working_ = false;
  bool stopping_ = false;
};

}  // namespace tovak::log
