// The stand-ins for host tools (testing/fake_tools: dmidecode, systemctl,
// killall, td-agent) for tests whose code runs them through the program
// runner.
//
// While a FakeTools lives, its directory comes first on the in-process PATH
// (the runner's test seam), so the children find the stand-ins and this
// process's environment never changes. Each stand-in sits behind a wrapper
// that loads the object's FAKE_* variables from a file before it runs.
#pragma once

#include <map>
#include <string>

#include "os/test_seams.h"

namespace tovak::testing {

class FakeTools {
 public:
  // dir: a directory of the test's own for the wrappers (made if missing).
  // fixed: variables the stand-ins always see, whatever Answer says later.
  explicit FakeTools(std::string dir, std::map<std::string, std::string> fixed = {});
  FakeTools(const FakeTools&) = delete;
  FakeTools& operator=(const FakeTools&) = delete;

  // One variable (FAKE_DMIDECODE_STATUS and the like) from now on.
  void Set(const std::string& name, const std::string& value);
  // From now on exactly these variables, beside the fixed ones.
  void Answer(const std::map<std::string, std::string>& variables);

 private:
  void WriteVariables() const;

  std::string dir_;
  std::map<std::string, std::string> fixed_;
  std::map<std::string, std::string> variables_;
  os::ScopedTestSeam path_;
};

}  // namespace tovak::testing
