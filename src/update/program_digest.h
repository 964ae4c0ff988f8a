// The installed program's MD5 without reading the whole program each pass:
// tovakagent-updater.bin.digest beside it keeps the MD5 with the identity of
// the file it was taken from (device, inode, size, modification and change
// times to the nanosecond). The record counts only while all of these still
// match the program, so a program replaced, touched or written over in place
// is hashed again. Whoever puts a program in place records it; a pass that
// finds no matching record hashes the program and records it.
#pragma once

#include <future>
#include <string>

#include "base/error.h"
#include "base/result.h"

namespace tovak::update {

// /opt/tovakagent/bin/tovakagent-updater.bin.digest
std::string ProgramDigestPath();

// The installed program's MD5 as a pass needs it: the record's at once when
// it names the program as it is now, otherwise a thread hashes the program
// (and records the MD5 when the program did not change meanwhile and is not
// so new that a change within its timestamps' granularity could go unseen).
// Empty when the program cannot be read.
std::future<std::string> StartProgramMD5();

// The same, waited for.
std::string ProgramMD5();

// For the installer right after it put a program in place whose MD5 it
// checked: records md5 with the identity of the file now at the program's
// name (not followed through a link).
base::Error RecordProgramMD5(const std::string& md5);

// For the package's post-install: hashes the program in place and records it.
base::Result<std::string> HashAndRecordProgramMD5();

}  // namespace tovak::update
