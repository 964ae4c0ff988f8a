// Bringing the installed collector configuration up to date with a new text.
#pragma once

#include <string>
#include <utility>

#include "base/error.h"
#include "base/result.h"

namespace tovak::builtin::marvolin_agent {

// Writes the text to a fresh update directory and, when it differs from the
// installed configuration, validates it, moves it into place and restarts
// the collector (or aborts the task). The error is already logged.
base::Error UpdateTdAgent(const std::string& text, const std::string& id);

// Whether the file at path differs from the installed configuration (MD5).
// An installed file that cannot be digested is an error; a new file that
// cannot be digested counts as unchanged, so a working collector is left alone.
base::Result<bool> requireUpdate(const std::string& path, const std::string& id);

}  // namespace tovak::builtin::marvolin_agent
