// tovakagent-update-install: run before each pass (the service's
// ExecStartPre) to install a downloaded program, and with --after-pass after
// each pass (ExecStopPost) to record how it ended and roll a bad update back.
// Says in one line what it did; exits 0 whatever happened, so a bad download
// never keeps the agent from running.
#include <string>
#include <string_view>

#include "os/console.h"
#include "os/own_defaults.h"
#include "installer/after_pass.h"
#include "installer/install_update.h"

namespace {

constexpr char kUsage[] =
    "Usage: tovakagent-update-install [--after-pass]\n"
    "  (no argument)  install /opt/tovakagent/bin/tovakagent-updater.bin.new when it is checked and runs\n"
    "  --after-pass   record how the pass that just ended went (from SERVICE_RESULT, EXIT_CODE and\n"
    "                 EXIT_STATUS) and roll back a new program whose first pass ended badly\n"
    "  -h, --help     show this help\n";

}  // namespace

int main(int argc, char** argv) {
  tovak::os::UseOwnLibraryDefaults();
  bool after_pass = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--after-pass") {
      after_pass = true;
    } else if (arg == "--help" || arg == "-help" || arg == "-h") {
      tovak::os::WriteStdout(kUsage);
      return 0;
    } else {
      tovak::os::WriteStderr("unknown argument: " + std::string(arg) + "\n" + kUsage);
      return 2;
    }
  }
  std::string line = after_pass ? tovak::installer::AfterPass(tovak::installer::OutcomeFromEnvironment())
                                : tovak::installer::InstallUpdate();
  tovak::os::WriteStdout(line + "\n");
  return 0;
}
