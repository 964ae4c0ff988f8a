// A fresh host root for one test: TOVAK_TEST_ROOT points at a new, empty
// temporary directory while the object lives, then back at the root in force
// before. The test program's agent log stays under that earlier root (where
// the program set it up), so the lines it gets meanwhile are read there.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "os/test_seams.h"
#include "support/temp_dir.h"

namespace tovak::testing {

class FreshRoot {
 public:
  FreshRoot();
  FreshRoot(const FreshRoot&) = delete;
  FreshRoot& operator=(const FreshRoot&) = delete;

  const std::string& path() const { return dir_.path(); }
  // An absolute host path (or a name) under this root.
  std::string Join(const std::string& name) const { return dir_.Join(name); }

  // The lines the test program's agent log got since this root was made.
  std::vector<std::string> AgentLogLines() const;

 private:
  TempDir dir_;
  std::string agent_log_path_;
  size_t agent_log_mark_;
  os::ScopedTestSeam seam_;
};

}  // namespace tovak::testing
