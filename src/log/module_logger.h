// The shape shared by the modules' own logs: JSON lines with the agent version
// and the calling source position, a size-rotated file opened on the first
// entry, teed to standard output. Each module package wraps one of these with
// its own directory, file, rotation and time format.
#pragma once

#include <memory>
#include <source_location>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "log/logger.h"

namespace tovak::log {

// What a module log's level-0 entry throws after it is written: the calling
// task ends abnormally with the entry as its value.
struct PanicEntry {
  std::string message;
};

inline constexpr int64_t kMiB = 1024 * 1024;

struct ModuleLogSettings {
  std::string dir;         // absolute host path, created with its parents at set-up
  std::string file_name;   // joined to dir
  int64_t max_bytes = 0;
  int max_backups = 0;
  TimeFormat time_format;
  bool separate_caller_line = false;  // "calling_line" apart, or "calling_file" as path:line
  bool has_abort_level = false;       // level 0 writes "panic" and throws PanicEntry
};

class ModuleLog {
 public:
  // Creates the directory and builds the logger; the file is opened on the first entry.
  base::Error Setup(ModuleLogSettings settings);

  // Levels: 0 panic (when the log has it), 2 error, 3 warning, 4 info; others write nothing.
  void Write(int level, const std::string& message, base::json::Value fields, std::source_location where);

 private:
  // Never freed: a module task abandoned at its deadline may still log while
  // the process ends.
  const ModuleLogSettings* settings_ = nullptr;
  Logger* logger_ = nullptr;
};

}  // namespace tovak::log
