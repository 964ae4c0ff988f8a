// Random (version 4) UUIDs in canonical text form.
#pragma once

#include <string>
#include <utility>

#include "base/error.h"
#include "base/result.h"

namespace tovak::os {

// 36 characters, lower-case hex in 8-4-4-4-12 groups; fails only when the
// operating system's random source does.
base::Result<std::string> NewUUID();

}  // namespace tovak::os
