// Puts a downloaded agent program in place before a pass. The agent leaves a
// newer program beside itself as tovakagent-updater.bin.new; this installs it
// only when it is the published one and runs, keeping the current program as
// tovakagent-updater.bin.old.
#pragma once

#include <string>

namespace tovak::installer {

// Installs the new program when it is there, matches the "MD5" of the checksum
// file and answers -version; otherwise changes nothing. Returns the one line
// that says what happened and why.
std::string InstallUpdate();

}  // namespace tovak::installer
