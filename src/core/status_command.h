// -status: how this machine is, from its state file and last-pass summary.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"
#include "records/agent_state.h"
#include "status/summary.h"

namespace tovak::core {

struct StatusReport {
  std::string text;
  int exit_status = 0;  // 0 the last pass ended well, 1 it did not, 3 no summary yet
};

// The report from the files as read: summary_exists false when there is no
// summary yet; summary's error set when it cannot be read. now is Unix seconds.
StatusReport StatusOf(const base::Result<records::AgentState>& state, bool summary_exists,
                      const base::Result<status::PassSummary>& summary, int64_t now);

}  // namespace tovak::core
