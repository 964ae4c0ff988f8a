// Unbuffered console output and line input, safe to mix with the loggers'
// direct writes to the same descriptors.
//
// Under systemd, standard output and standard error may be the journal
// (JOURNAL_STREAM names the stream, as systemd.exec(5) documents). There each
// line starts with its syslog priority ("<3>"), which journald strips and
// files the line under; anywhere else the text is written unchanged.
#pragma once

#include <string>
#include <string_view>

namespace tovak::os {

// syslog priorities, as sd-daemon(3) writes them.
enum class Priority { kCritical = 2, kError = 3, kWarning = 4, kInfo = 6, kDebug = 7 };

// Standard output defaults to info, standard error to error.
void WriteStdout(const std::string& text, Priority priority = Priority::kInfo);
void WriteStderr(const std::string& text, Priority priority = Priority::kError);

// Whether descriptor fd is the stream JOURNAL_STREAM ("<device>:<inode>") names.
bool IsJournalStream(int fd);
// text with "<N>" at the start of each of its lines.
std::string WithPriority(std::string_view text, Priority priority);
// Writes text to fd whole, each line prefixed when fd is the journal.
void WriteLines(int fd, const std::string& text, Priority priority);

// Reads standard input up to and including the next line end, or to its end
// or an error; what was read is discarded.
void AwaitLine();

}  // namespace tovak::os
