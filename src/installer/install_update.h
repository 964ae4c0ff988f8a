// Puts a downloaded agent program in place. The agent leaves a newer program
// beside itself as tovakagent-updater.bin.new; this installs it only when it
// is the published one (and, with a signing key installed, the one a signed
// release statement names: this machine's channel, a release newer than the
// installed one) and runs, keeping the current program as
// tovakagent-updater.bin.old for a rollback. The unit runs it right after the
// pass that found the download published (after_pass.h), never before a
// pass (before_pass.h).
#pragma once

#include <chrono>
#include <string>

#include "base/result.h"

namespace tovak::installer {

// How long either mode waits for a running pass to end (the pass lock).
inline constexpr std::chrono::seconds kLockWait{60};

// Holds the pass lock, then InstallHeld. Without the lock it writes nothing
// at all. Returns the one line that says what happened and why.
std::string InstallUpdate();

// With the pass lock held: copies the new program into a file of its own in
// bin/ and checks, tries and installs only that copy, judged by the checksum
// file beside it; otherwise changes nothing. The one line that says what
// happened and why; "" when no download is there.
std::string InstallHeld();

// With the pass lock held: removes what a killed run left (the install copy,
// tovakagent-updater.bin.old.tmp). A note naming what went ("" for none).
std::string RemoveLeftovers();

// The line with a note (such as an unreadable record set aside) added at the
// end of its first line.
std::string WithNote(std::string line, const std::string& note);

// The version a program prints for -version, or why it gave none. The trial
// is stopped (and killed if it ignores that) after a fixed limit; *timed_out
// then says so.
base::Result<std::string> TrialVersion(const std::string& program, bool* timed_out = nullptr);

}  // namespace tovak::installer
