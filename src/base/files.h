// File helpers with the platform's failure texts ("open <path>: <reason>").
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>

#include "base/error.h"
#include "base/result.h"

namespace tovak::base {

// Reads a whole (small) file.
Result<std::string> ReadFile(const std::string& path);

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
