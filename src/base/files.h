// File helpers with the platform's failure texts ("open <path>: <reason>").
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>

#include "base/error.h"
#include "base/result.h"

namespace tovak::base {

// Whether opening a path may follow a final symbolic link.
enum class Links { kFollow, kRefuse };

// The cap for the agent's own small files: state files, certificates, keys.
constexpr size_t kSmallFileLimit = 1 << 20;

// Closes a descriptor on every way out.
struct Descriptor {
  int fd = -1;
  Descriptor() = default;
  explicit Descriptor(int f) : fd(f) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor();
};

// Opens a file that must be a regular one, with open(2) flags (O_CLOEXEC is
// added). Never blocks: a FIFO, device, directory or socket fails at once with
// a text naming what was found ("open <path>: is a FIFO, not a regular file"),
// as does a symbolic link under Links::kRefuse. The caller closes the
// descriptor.
Result<int> OpenRegularFile(const std::string& path, int flags, Links links = Links::kFollow, mode_t create_mode = 0777);

// Reads a whole regular file of at most max_bytes; a larger one fails
// ("read <path>: larger than N bytes") without being read further.
Result<std::string> ReadFile(const std::string& path, size_t max_bytes, Links links = Links::kFollow);

// Replaces a file's content in one atomic step: writes a temporary file in the
// same directory, flushes it and renames it over the target. An existing target
// keeps its permission bits and owner; a new one gets new_mode less the umask.
// On failure the old file is left as it was.
Error WriteFileAtomic(const std::string& path, std::string_view content, mode_t new_mode = 0777);

// Makes the latest rename or link in the directory holding path durable. A
// failure cannot undo the change, so it is not reported.
void SyncParentDirectory(const std::string& path);

// Creates a directory and its missing parents with mode less the umask.
Error MakeDirs(const std::string& path, mode_t mode = 0777);

// True when something exists at path.
bool PathExists(const std::string& path);

// Random bytes from the operating system.
Error RandomBytes(void* buffer, size_t size);

}  // namespace tovak::base
