// Puts a downloaded agent program in place before a pass. The agent leaves a
// newer program beside itself as tovakagent-updater.bin.new; this installs it
// only when it is the published one (and, with a signing key installed, the
// one a signed release statement names: this machine's channel, a release
// newer than the installed one) and runs, keeping the current program as
// tovakagent-updater.bin.old for a rollback.
#pragma once

#include <chrono>
#include <string>

#include "base/result.h"

namespace tovak::installer {

// How long either mode waits for a running pass to end (the pass lock).
inline constexpr std::chrono::seconds kLockWait{60};

// Holds the pass lock, copies the new program into a file of its own in bin/
// and checks, tries and installs only that copy; otherwise changes nothing.
// Without the lock it writes nothing at all. Returns the one line that says
// what happened and why.
std::string InstallUpdate();

// The line with a note (such as an unreadable record set aside) added at the
// end of its first line.
std::string WithNote(std::string line, const std::string& note);

// The version a program prints for -version, or why it gave none. The trial
// is stopped (and killed if it ignores that) after a fixed limit; *timed_out
// then says so.
base::Result<std::string> TrialVersion(const std::string& program, bool* timed_out = nullptr);

}  // namespace tovak::installer
