// The summaries and metric helpers the status tests share.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "status/summary.h"

namespace tovak::status {

// 2026-01-02T03:04:05Z and friends.
inline constexpr int64_t kStart = 1767323045;

inline PassSummary EnabledPass() {
  PassSummary s;
  s.machine_id = "m-1";
  s.enabled = true;
  s.execution_uuid = "6f1c2a9e-8b3d-4e5f-9a0b-1c2d3e4f5a6b";
  s.start = kStart;
  s.end = kStart + 2;
  s.duration_ms = 2345;
  s.exit_status = 0;
  s.report_sent = true;
  s.report_accepted = true;
  s.backend_reached = true;
  s.last_success = kStart + 2;
  // The characters <, >, & and the quotes exercise escaping, and exit code 4 puts a failed line
  // into a pass that still succeeds.
  s.lines = {{"startup", "I", 0, "", 12, kStart + 2},
             {"hello-world", "I", 4, "fetch <failed> & \"gone\"", 340, kStart + 2},
             {"winrm", "U", 0, "", 0, kStart + 2}};
  s.certificate_not_after = kStart + 86400;
  s.inventory_last_submitted = kStart - 60;
  s.program_version = "1.15.5-beta.1";
  s.program_md5 = "0123456789abcdef0123456789abcdef";
  s.update_channel = "beta";
  s.libraries = {"3.0.15", "7.88.1", "1.52.0", "1.2.13", "2.36-9+deb12u14", "12.2.0-14+deb12u1"};
  return s;
}

// Newlines are dropped and empty lines kept: "a\n\nb\n" gives "a", "" and "b", with nothing after
// the last newline.
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// The sample lines (no comments) that start with the metric's name.
inline std::vector<std::string> Samples(const std::string& metrics, const std::string& name) {
  std::vector<std::string> out;
  for (const auto& l : Lines(metrics)) {
    // The space or brace keeps longer names out: "up" takes "up 1" but not "up_total 3".
    if (l.starts_with(name + " ") || l.starts_with(name + "{")) out.push_back(l);
  }
  return out;
}

}  // namespace tovak::status
