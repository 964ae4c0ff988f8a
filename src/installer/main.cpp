// tovakagent-update-install: run before each pass (the service's
// ExecStartPre). Says in one line what it did; always exits 0, so a bad
// download never keeps the agent from running.
#include <string>

#include "base/console.h"
#include "installer/install_update.h"

int main() {
  tovak::base::WriteStdout(tovak::installer::InstallUpdate() + "\n");
  return 0;
}
