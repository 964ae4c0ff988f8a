// Answers too large to hold: files a fake server serves, and a run of the
// agent under the address-space limit that such an answer must not exceed.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "support/process.h"

namespace tovak::testing {

// A gzip file of `size` zero bytes (about 1 MB for 1 GiB).
void WriteGzipOfZeros(const std::string& path, size_t size);

// A JSON object followed by blanks up to `size` bytes: valid, and that large.
void WritePaddedJSON(const std::string& path, const std::string& json, size_t size);

// Runs argv (argv[0] the program) with its address space limited to 1 GiB;
// without the limit in sanitizer builds, which reserve far more.
ProcessResult RunWithin1GiB(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env);

}  // namespace tovak::testing
