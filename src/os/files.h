// File helpers with the platform's failure texts ("open <path>: <reason>").
#pragma once

#include <sys/types.h>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/result.h"

namespace tovak::os {

// Whether opening a path may follow a final symbolic link.
enum class Links { kFollow, kRefuse };

// The cap for the agent's own small files: state files, certificates, keys.
constexpr size_t kSmallFileLimit = 1 << 20;

// Closes a descriptor on every way out.
struct Descriptor {
  int fd = -1;
  Descriptor() = default;
  explicit Descriptor(int f) : fd(f) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor();
  // Closes the descriptor held, if any, and holds f instead.
  void Reset(int f = -1);
};

// Opens a file that must be a regular one, with open(2) flags (O_CLOEXEC is
// added). Never blocks: a FIFO, device, directory or socket fails at once with
// a text naming what was found ("open <path>: is a FIFO, not a regular file"),
// as does a symbolic link under Links::kRefuse. The caller closes the
// descriptor.
base::Result<int> OpenRegularFile(const std::string& path, int flags, Links links = Links::kFollow, mode_t create_mode = 0777);

// Reads a whole regular file of at most max_bytes; a larger one fails
// ("read <path>: larger than N bytes") without being read further.
base::Result<std::string> ReadFile(const std::string& path, size_t max_bytes, Links links = Links::kFollow);

// How a file written in one step gets its permission bits.
struct WriteOptions {
  // A new file's bits: less the umask, or exactly these when exact is set.
  mode_t mode = 0777;
  bool exact = false;
  // Whether the content and the rename reach the disk before Commit returns.
  // Only for files whose reader checks them whole and fetches them again.
  bool durable = true;
};

// A directory held open by descriptor, so that what is done in it cannot be
// steered elsewhere afterwards. It is reached from "/" one component at a
// time, never through a symbolic link that a user other than root could have
// made or moved: a link is followed only when it belongs to root (or to this
// process's user) and lies in a directory that nobody else can write; any
// other link on the way is a failure naming it.
class Directory {
 public:
  Directory() = default;
  Directory(Directory&& other) noexcept;
  Directory& operator=(Directory&& other) noexcept;
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;
  ~Directory();

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // The first directory on the way (this one included) whose entries a user
  // other than root can replace, by its mode bits or by an entry of its
  // access-control list that grants another user or group write; empty when
  // there is none. A root-owned
  // directory with the sticky bit (/tmp) does not count: others can add
  // names there but not touch root's.
  const std::string& writable_by_others() const { return writable_by_others_; }
  // Makes the latest rename or link in it durable; a failure is not reported.
  void Sync() const;

 private:
  friend base::Result<Directory> OpenDirectory(const std::string& path, const std::string& failure_prefix);
  int fd_ = -1;
  std::string path_;
  std::string writable_by_others_;
};

// Opens a directory as described above. Failures read "<failure_prefix>:
// <reason>" ("open <path>" by default), a refused link
// "<failure_prefix>: <link> is a symbolic link, not followed".
base::Result<Directory> OpenDirectory(const std::string& path, const std::string& failure_prefix = "");

// The first directory on the way to dir (itself included) that a user other
// than root can write, as Directory::writable_by_others(); empty when there is
// none or dir is not there. A directory that cannot be opened (a refused
// link) is judged by the nearest parent that can.
std::string WritableByOthers(const std::string& dir);

// A file being written that replaces the file of its name in one step on
// Commit. Its content goes into a fresh temporary file in the target's
// directory (opened as Directory), created exclusively and never through a
// link under the name ".<name>.tmp.<random>"; what a killed writer left under
// such a name is deleted when the next write of that file starts. Commit
// flushes it, sets its bits and owner on the descriptor and renames it over
// the target within the directory. A link at the target name is replaced,
// never written through; a FIFO, device, socket or directory there is a
// failure ("open <path>: is a FIFO, not a regular file") and stays as it is.
//
// Bits and owner: an existing regular file at the target keeps its
// permission bits (never set-id or sticky bits) and owner, but only where no
// user other than root can write the directory or one above it (where only
// root could have put the file there). Otherwise, and for a new file, the
// file gets options.mode (less the umask unless exact) and the writer's owner.
// An abandoned or failed write deletes its temporary file and leaves the
// target as it was.
class AtomicFile {
 public:
  AtomicFile() = default;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile() { Discard(); }

  base::Error Open(const std::string& path, const WriteOptions& options = {});
  base::Error Write(std::string_view bytes);
  base::Error Commit();
  // Deletes the temporary file of a write that is not committed.
  void Discard();

 private:
  base::Error Fail(const std::string& op, int errnum);
  Directory dir_;
  std::string path_;
  std::string name_;
  std::string temp_;
  WriteOptions options_;
  int fd_ = -1;
};

// Deletes the entries of the directory open at dir_fd whose names wanted
// accepts: files and links (never followed), never directories. What cannot
// be deleted stays.
void RemoveEntriesIn(int dir_fd, const std::function<bool(std::string_view)>& wanted);

// Deletes everything below the directory open at dir_fd, each entry opened
// by descriptor and never through a link (a link goes as a link), going on
// past what cannot be deleted. The directory itself stays.
void RemoveTreeIn(int dir_fd);

// Whether entry is the name of an AtomicFile temporary of the file name:
// ".<name>.tmp.<16 hex digits>", or ".<name>.tmp" as earlier versions named it.
bool IsTemporaryOf(std::string_view entry, const std::string& name);

// Gives the regular file at path (never through a final link) the bits and
// owner that AtomicFile gives a file replacing target, for a replacement by
// rename: those of the file at target, where there is one that only root
// could have put there. Otherwise path stays as it is.
base::Error GiveBitsAndOwnerOf(const std::string& target, const std::string& path);

// Replaces a file's content in one atomic step, as AtomicFile does. A new
// file gets new_mode less the umask. On failure the old file is left as it was.
base::Error WriteFileAtomic(const std::string& path, std::string_view content, mode_t new_mode = 0777);
base::Error WriteFileAtomic(const std::string& path, std::string_view content, const WriteOptions& options);

// Whether a file that is not there counts as removed.
enum class Missing { kFailure, kFine };

// Deletes a file (or a link, never what it points to) within its directory
// opened as Directory: a link on the way that another user could have made
// is not followed. Failures read "remove <path>: <reason>".
base::Error RemoveFile(const std::string& path, Missing missing = Missing::kFailure);

// Makes the latest rename or link in the directory holding path durable. A
// failure cannot undo the change, so it is not reported.
void SyncParentDirectory(const std::string& path);

// Creates a directory and its missing parents with mode less the umask.
base::Error MakeDirs(const std::string& path, mode_t mode = 0777);

// True when something exists at path.
bool PathExists(const std::string& path);

// Random bytes from the operating system: getrandom(2), or /dev/urandom
// where that system call is missing.
base::Error RandomBytes(void* buffer, size_t size);

}  // namespace tovak::os
