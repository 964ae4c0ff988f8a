// Unbuffered console output and line input, safe to mix with the loggers'
// direct writes to the same descriptors.
#pragma once

#include <string>

namespace tovak::base {

void WriteStdout(const std::string& text);
void WriteStderr(const std::string& text);

// Reads standard input up to and including the next line end, or to its end
// or an error; what was read is discarded.
void AwaitLine();

}  // namespace tovak::base
