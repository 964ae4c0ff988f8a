// The descriptors a started program gets: empty standard input, its two
// outputs on the caller's pipes or discarded, and nothing else. Prepared in
// the parent, so that what a sandbox or chroot lacks (/dev/null, /proc) is
// found and named before the program is started, never reported by the start
// as if the program itself were missing.
#pragma once

#include <spawn.h>

#include "base/error.h"
#include "os/files.h"

namespace tovak::os {

// A close-on-exec pipe whose two ends are both above the standard
// descriptors, so that placing a child's 0, 1 and 2 never overwrites one.
base::Error MakePipe(Descriptor* read_end, Descriptor* write_end);

class ChildStreams {
 public:
  ChildStreams();
  ~ChildStreams();
  ChildStreams(const ChildStreams&) = delete;
  ChildStreams& operator=(const ChildStreams&) = delete;

  // Standard output and standard error go to the given descriptors, or to
  // /dev/null where one is -1; a /dev/null that cannot be opened then fails
  // ("cannot open /dev/null for the discarded output: <reason>"). Standard
  // input is /dev/null, else an empty pipe: the program reads end of file
  // either way.
  base::Error Prepare(int out_fd, int err_fd);

  const posix_spawn_file_actions_t* actions() const { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
  Descriptor stdin_, discard_;
};

}  // namespace tovak::os
