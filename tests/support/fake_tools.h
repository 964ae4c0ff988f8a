// The stand-ins for host tools (testing/fake_tools: dmidecode, systemctl,
// killall, td-agent) for tests whose code runs them through the shell.
//
// The test program puts one directory of its own first on PATH at start,
// before any other thread runs (PutFakeToolDirOnPath). That directory is
// empty, so the host's own tools answer, except while a FakeTools object
// lives: then it holds the stand-ins, and they answer as the object's
// FAKE_* variables say. The variables reach them through a file the
// stand-ins read, never through this process's environment, which other
// threads (a shell command still starting) may be reading at the same time.
#pragma once

#include <map>
#include <string>

namespace tovak::testing {

// Once, at the start of the test program.
void PutFakeToolDirOnPath();

class FakeTools {
 public:
  FakeTools();
  ~FakeTools();
  FakeTools(const FakeTools&) = delete;
  FakeTools& operator=(const FakeTools&) = delete;

  // A variable (FAKE_DMIDECODE_STATUS and the like) the stand-ins see until
  // the object ends or the variable is set again.
  void Set(const std::string& name, const std::string& value);

 private:
  void WriteVariables() const;

  std::map<std::string, std::string> variables_;
};

}  // namespace tovak::testing
