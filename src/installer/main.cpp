// tovakagent-update-install: with --after-pass after each pass (the service's
// ExecStopPost) records how it ended, rolls a bad update back and installs a
// download the pass found published; with --before-pass (ExecStartPre) only
// tidies up, installing nothing; without an argument (by hand) installs a
// waiting download. The package's post-install runs it with
// --record-program-md5. Says in a line what it did; exits 0 whatever
// happened, so a bad download never keeps the agent from running.
#include <string>
#include <string_view>

#include "environments.h"
#include "installer/after_pass.h"
#include "installer/before_pass.h"
#include "installer/install_update.h"
#include "os/console.h"
#include "os/host.h"
#include "os/own_defaults.h"
#include "update/program_digest.h"
#include "update/program_files.h"

namespace {

constexpr char kUsage[] =
    "Usage: tovakagent-update-install [--after-pass | --before-pass | --record-program-md5 | --help | --version]\n"
    "  (no argument)  install /opt/tovakagent/bin/tovakagent-updater.bin.new now when it is checked and runs\n"
    "  --after-pass   record how the pass that just ended went (from SERVICE_RESULT, EXIT_CODE and\n"
    "                 EXIT_STATUS), roll back a new program whose first pass ended badly, then\n"
    "                 install the download that pass found published\n"
    "  --before-pass  install nothing; remove the previous pass's checksum file and what a killed\n"
    "                 run left, so that only what the coming pass finds published is installed\n"
    "  --record-program-md5\n"
    "                 hash the installed program and record its MD5 beside it, as the installer does\n"
    "                 after an install (the package's post-install runs it)\n"
    "  -h, --help     show this help\n"
    "  --version      show the version of the agent this installer came with\n";

// The line of --record-program-md5.
std::string RecordProgramMD5() {
  auto [md5, err] = tovak::update::HashAndRecordProgramMD5();
  if (err) return "MD5 of the installed program not recorded: " + err.text();
  return "Recorded MD5 " + md5 + " of " + tovak::update::ProgramPath() + " in " + tovak::update::ProgramDigestPath();
}

}  // namespace

int main(int argc, char** argv) {
  tovak::os::UseOwnLibraryDefaults();
  enum class Mode { kByHand, kAfterPass, kBeforePass, kRecordMD5 } mode = Mode::kByHand;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--after-pass" || arg == "--before-pass" || arg == "--record-program-md5") {
      Mode asked = arg == "--after-pass"    ? Mode::kAfterPass
                   : arg == "--before-pass" ? Mode::kBeforePass
                                            : Mode::kRecordMD5;
      if (mode != Mode::kByHand && mode != asked) {
        tovak::os::WriteStderr("--after-pass, --before-pass and --record-program-md5 exclude each other\n" +
                               std::string(kUsage));
        return 2;
      }
      mode = asked;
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
  std::string line;
  switch (mode) {
    case Mode::kAfterPass:
      line = tovak::installer::AfterPass(tovak::installer::OutcomeFromEnvironment());
      break;
    case Mode::kBeforePass:
      line = tovak::installer::BeforePass();
      break;
    case Mode::kRecordMD5:
      line = RecordProgramMD5();
      break;
    case Mode::kByHand:
      line = tovak::installer::InstallUpdate();
      break;
  }
  tovak::os::WriteStdout(line + "\n");
  return 0;
}
