// tovakagent-update-install: run before each pass (the service's
// ExecStartPre) to install a downloaded program, and with --after-pass after
// each pass (ExecStopPost) to record how it ended and roll a bad update back.
// Says in one line what it did; exits 0 whatever happened, so a bad download
// never keeps the agent from running.
#include <string>
#include <string_view>

#include "environments.h"
#include "os/console.h"
#include "os/host.h"
#include "os/own_defaults.h"
#include "installer/after_pass.h"
#include "installer/install_update.h"

namespace {

constexpr char kUsage[] =
    "Usage: tovakagent-update-install [--after-pass | --help | --version]\n"
    "  (no argument)  install /opt/tovakagent/bin/tovakagent-updater.bin.new when it is checked and runs\n"
    "  --after-pass   record how the pass that just ended went (from SERVICE_RESULT, EXIT_CODE and\n"
    "                 EXIT_STATUS) and roll back a new program whose first pass ended badly\n"
    "  -h, --help     show this help\n"
    "  --version      show the version of the agent this installer came with\n";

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
    } else if (arg == "--version" || arg == "-version") {
      tovak::os::WriteStdout(std::string("tovakagent-update-install ") + AGENT_SHORT_SHA + "\n");
      return 0;
    } else {
      tovak::os::WriteStderr("unknown argument: " + std::string(arg) + "\n" + kUsage);
      return 2;
    }
  }
  // The override file's textfile directory counts here too; what cannot be used is said once.
  for (const std::string& complaint : tovak::os::OverrideComplaints()) tovak::os::WriteStderr(complaint + "\n");
  std::string line = after_pass ? tovak::installer::AfterPass(tovak::installer::OutcomeFromEnvironment())
                                : tovak::installer::InstallUpdate();
  tovak::os::WriteStdout(line + "\n");
  return 0;
}
