// tovakagent-update-install: run before each pass (the service's
// ExecStartPre) to install a downloaded program, and with --after-pass after
// each pass (ExecStopPost) to record how it ended and roll a bad update back.
// The package's post-install runs it with --record-program-md5.
// Says in one line what it did; exits 0 whatever happened, so a bad download
// never keeps the agent from running.
#include <string>
#include <string_view>

#include "os/console.h"
#include "os/own_defaults.h"
#include "installer/after_pass.h"
#include "installer/install_update.h"
#include "update/program_digest.h"
#include "update/program_files.h"

namespace {

constexpr char kUsage[] =
    "Usage: tovakagent-update-install [--after-pass | --record-program-md5]\n"
    "  (no argument)  install /opt/tovakagent/bin/tovakagent-updater.bin.new when it is checked and runs\n"
    "  --after-pass   record how the pass that just ended went (from SERVICE_RESULT, EXIT_CODE and\n"
    "                 EXIT_STATUS) and roll back a new program whose first pass ended badly\n"
    "  --record-program-md5\n"
    "                 hash the installed program and record its MD5 beside it, as the installer does\n"
    "                 after an install (the package's post-install runs it)\n"
    "  -h, --help     show this help\n";

// The line of --record-program-md5.
std::string RecordProgramMD5() {
  auto [md5, err] = tovak::update::HashAndRecordProgramMD5();
  if (err) return "MD5 of the installed program not recorded: " + err.text();
  return "Recorded MD5 " + md5 + " of " + tovak::update::ProgramPath() + " in " + tovak::update::ProgramDigestPath();
}

}  // namespace

int main(int argc, char** argv) {
  tovak::os::UseOwnLibraryDefaults();
  bool after_pass = false;
  bool record_md5 = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--after-pass") {
      after_pass = true;
    } else if (arg == "--record-program-md5") {
      record_md5 = true;
    } else if (arg == "--help" || arg == "-help" || arg == "-h") {
      tovak::os::WriteStdout(kUsage);
      return 0;
    } else {
      tovak::os::WriteStderr("unknown argument: " + std::string(arg) + "\n" + kUsage);
      return 2;
    }
  }
  if (after_pass && record_md5) {
    tovak::os::WriteStderr("--after-pass and --record-program-md5 exclude each other\n" + std::string(kUsage));
    return 2;
  }
  if (record_md5) {
    tovak::os::WriteStdout(RecordProgramMD5() + "\n");
    return 0;
  }
  std::string line = after_pass ? tovak::installer::AfterPass(tovak::installer::OutcomeFromEnvironment())
                                : tovak::installer::InstallUpdate();
  tovak::os::WriteStdout(line + "\n");
  return 0;
}
