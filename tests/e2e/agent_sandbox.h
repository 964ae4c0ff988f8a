// Runs the real agent program in a fresh temporary root: the program is
// copied to <root>/opt/tovakagent/bin/ and started with the test seams.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/process.h"
#include "support/temp_dir.h"

namespace tovak::testing {

class AgentSandbox {
 public:
  AgentSandbox();

  const std::string& root() const { return dir_.path(); }
  // A host path under the root: Host("/opt/tovakagent/etc/.machine_state").
  std::string Host(const std::string& absolute) const { return dir_.Join(absolute); }
  std::string ProgramPath() const { return Host("/opt/tovakagent/bin/tovakagent-updater.bin"); }

  void WriteState(const std::string& content) const;
  std::string ReadState() const;

  // Environment of the next runs; starts with the test seams set (an
  // unreachable backend, environment LOCAL, a small time scale).
  std::map<std::string, std::string> env;

  ProcessResult Run(const std::vector<std::string>& args, const std::string& stdin_text = "") const;
  // A pass that cannot finish: queued behind a pass lock held for ever, with
  // the time scaled so that the 25-minute pass limit comes after 3 s.
  ProcessResult RunIntoPassLimit();

  // The agent log's lines, parsed (keys keep their written order).
  std::vector<nlohmann::ordered_json> LogLines() const;
  std::string LogPath() const { return Host("/opt/tovakagent/log/tovakagent-updater.bin.log"); }

 private:
  TempDir dir_;
};

// The "msg" values of log lines, in order.
std::vector<std::string> Messages(const std::vector<nlohmann::ordered_json>& lines);

}  // namespace tovak::testing
