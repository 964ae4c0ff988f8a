#include "support/fresh_root.h"

#include <sstream>

#include "os/host.h"

namespace tovak::testing {
namespace {

// The agent log every unit test program sets up at start.
constexpr char kAgentLog[] = "/opt/tovakagent/log/unit_tests.log";

std::vector<std::string> Lines(const std::string& path) {
  std::vector<std::string> lines;
  std::istringstream in(ReadAll(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace

// The log's place and length are taken before the root moves.
FreshRoot::FreshRoot()
    : agent_log_path_(os::HostPath(kAgentLog)),
      agent_log_mark_(Lines(agent_log_path_).size()),
      seam_("TOVAK_TEST_ROOT", dir_.path()) {}

std::vector<std::string> FreshRoot::AgentLogLines() const {
  std::vector<std::string> all = Lines(agent_log_path_);
  if (all.size() < agent_log_mark_) return {};
  return {all.begin() + static_cast<std::ptrdiff_t>(agent_log_mark_), all.end()};
}

}  // namespace tovak::testing
