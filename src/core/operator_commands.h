// The operator's commands: -show-config, -status and -provision. Each reads
// (or, for -provision, writes) only local files, never the network or the
// agent log.
#pragma once

#include <optional>

#include "core/command_line.h"

namespace tovak::core {

// The exit status of the operator command the options ask for, after running
// it; none when they ask for something else (a pass, -version, -show-info).
std::optional<int> RunOperatorCommand(const Options& options);

}  // namespace tovak::core
