// The lowest release number a machine takes: higher than every release it has
// had, however it was installed. The highest of the update record's installed
// release, the statement of the installed program (kept by the installer in
// etc/.installed_release) and the release of the program the package carries
// (etc/update-package.release, the package build's TOVAK_PACKAGE_RELEASE), so that
// neither a new machine, a reinstall nor a damaged record takes an older
// release. A key set's Floor caps the package's number and, once, lowers the
// others: the way back from a wrong release number.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/result.h"
#include "update/program_files.h"
#include "update/update_record.h"

namespace tovak::update {

std::string InstalledStatementPath();
std::string PackageReleasePath();

// The statement of the installed program as the installer kept it, and the
// release key that signed it.
struct InstalledRelease {
  ReleaseStatement Statement;
  std::string SignedBy;
};
// None (Release 0) when there is none or it cannot be read.
InstalledRelease ReadInstalledRelease();

int64_t ReleaseFloor(const UpdateRecord& record);

// Keeps the statement just installed (the download's, whose signature the
// installer verified) as etc/.installed_release, written atomically.
base::Error KeepInstalledStatement();

// Lowers the record's installed release and the kept statement to at most floor.
base::Error LowerFloor(int64_t floor);

// The pass's judgement of its channel's statement: CheckStatement against the
// floor. A channel that is behind this machine (it moved channel, or a
// wrong number was published) is a warning once per release of the channel,
// remembered in etc/.release_wait for the summary and metrics.
base::Error CheckRelease(const ReleaseStatement& statement, const std::string& channel, const UpdateRecord& record);

// What etc/.release_wait holds: the channel is behind this machine.
struct ReleaseWait {
  std::string Channel;
  int64_t ChannelRelease = 0;
  int64_t Floor = 0;
};
// Channel empty when the machine is not waiting.
ReleaseWait ReadReleaseWait();

// What the summary and metrics show of the machine's releases and trust.
struct ReleaseFacts {
  bool signed_releases = false;
  int64_t installed = 0;  // the floor
  std::string signed_by;  // the key that signed the installed release
  int64_t key_set = 0;    // the current key set's version
  bool waiting = false;   // the channel is behind this machine
  int64_t channel_release = 0;
};
// For the machine's channel as ChannelOf names it.
ReleaseFacts CurrentReleaseFacts(const std::string& channel);

}  // namespace tovak::update
