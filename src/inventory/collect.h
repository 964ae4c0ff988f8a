// Collects the machine inventory of one pass.
#pragma once

#include <utility>

#include "base/error.h"
#include "base/result.h"
#include "inventory/startup_info.h"

namespace tovak::inventory {

// Boot time, operating system, model and addresses, with the end of the
// collection as last seen. Fails (with an empty inventory, not to be sent)
// when a host fact cannot be read; failing to list the addresses only logs
// a warning and leaves the address list empty.
base::Result<StartupInfo> CollectStartupInfo();

}  // namespace tovak::inventory
