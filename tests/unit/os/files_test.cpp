/*
 * Checks the file helpers against real files in temporary directories. Most tests plant something
 * at or on the way to the target, call WriteFileAtomic, then check content, mode, owner and the
 * number of directory entries, which gives away leftovers and files created elsewhere. Several
 * cases hand files to another user and so run only as root. The rest cover the search for
 * directories others can write, the making of nested directories and capped reading.
 */
#include "os/files.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

#include <gtest/gtest.h>
#include <filesystem>

#include "support/access_control.h"
#include "support/temp_dir.h"

namespace tovak::os {
namespace {

using testing::AclEntry;
using testing::FileMode;
using testing::SetAcl;
using testing::ReadAll;
using testing::TempDir;
using testing::WriteAll;

// Counts hidden names too, so a leftover temporary such as ".state.tmp" shows; "." and ".." are
// not counted. The empty braces stand for the end iterator.
size_t EntriesIn(const std::string& dir) {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

TEST(WriteFileAtomic, NewFileGetsModeLessUmask) {
  TempDir dir;
  // The umask belongs to the whole process. It is set to a known value for the one call and put
  // back before any assertion can leave the test.
  mode_t old = ::umask(022);
  base::Error err = WriteFileAtomic(dir.Join("f"), "one");
  ::umask(old);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(ReadAll(dir.Join("f")), "one");
  EXPECT_EQ(FileMode(dir.Join("f")), 0755u);
  EXPECT_EQ(EntriesIn(dir.path()), 1u) << "no temporary file left behind";
}

TEST(WriteFileAtomic, ExistingFileKeepsItsMode) {
  TempDir dir;
  WriteAll(dir.Join("f"), "old content");
  // 0600 differs from the 0755 a new file gets in the test above, so a mode that was not carried
  // over would show.
  ASSERT_EQ(::chmod(dir.Join("f").c_str(), 0600), 0);
  ASSERT_FALSE(WriteFileAtomic(dir.Join("f"), "new"));
  EXPECT_EQ(ReadAll(dir.Join("f")), "new");
  EXPECT_EQ(FileMode(dir.Join("f")), 0600u);
}

TEST(WriteFileAtomic, MissingDirectoryIsAFailure) {
  TempDir dir;
  base::Error err = WriteFileAtomic(dir.Join("nope/f"), "x");
  ASSERT_TRUE(err);
  // The error names the file the caller asked for, not a temporary name beside it.
  EXPECT_EQ(err.text(), "open " + dir.Join("nope/f") + ": no such file or directory");
}

// A write that runs out of space midway (here: the file-size limit) leaves the
// old content untouched and no temporary file behind.
TEST(WriteFileAtomic, FailedWriteKeepsOldFile) {
  TempDir dir;
  std::string path = dir.Join("state");
  WriteAll(path, "precious");
  // The size limit would hold for the rest of the test program, so it is set in a child, which
  // reports through its exit status: 0 when the write failed as it should.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // With SIGXFSZ ignored, a write past the limit fails with an error and does not kill the
    // child. 100000 bytes against 4096 means the failure comes partway through.
    rlimit limit{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    base::Error err = WriteFileAtomic(path, std::string(100000, 'x'));
    ::_exit(err ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the write must report the failure";
  EXPECT_EQ(ReadAll(path), "precious");
  EXPECT_EQ(EntriesIn(dir.path()), 1u);
}

// What a writer killed midway left (kill -9) is replaced by the next write of
// the same file: nothing piles up, and a new file's mode is not the leftover's.
TEST(WriteFileAtomic, LeftoverOfAKilledWriterIsReplaced) {
  struct Case {
    bool target_exists;
    mode_t want_mode;
  };
  // The leftover's mode, 0600, is neither of the wanted ones, so a reused temporary would show in
  // the result.
  for (const Case& c : {Case{false, 0755}, Case{true, 0640}}) {
    TempDir dir;
    std::string path = dir.Join("state");
    if (c.target_exists) {
      WriteAll(path, "old");
      ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    }
    WriteAll(dir.Join(".state.tmp"), "half a write from a killed pass");
    ASSERT_EQ(::chmod(dir.Join(".state.tmp").c_str(), 0600), 0);
    // Both forms of leftover must go: the bare ".state.tmp" and the one with 16 hex digits after
    // it. "foreign" is not such a suffix.
    WriteAll(dir.Join(".state.tmp.0123456789abcdef"), "another killed write");
    // Named alike, but not a temporary of this writer: it stays.
    WriteAll(dir.Join(".state.tmp.foreign"), "not ours");
    // The second write finds the target made by the first and must keep its mode, so the mode
    // checked below has come through both a creation and a replacement.
    for (const char* content : {"first", "second"}) {
      mode_t old = ::umask(022);
      base::Error err = WriteFileAtomic(path, content);
      ::umask(old);
      ASSERT_FALSE(err) << err.text();
      EXPECT_EQ(ReadAll(path), content);
    }
    EXPECT_EQ(FileMode(path), c.want_mode);
    EXPECT_EQ(EntriesIn(dir.path()), 2u) << "only the target and the look-alike are left";
    EXPECT_EQ(ReadAll(dir.Join(".state.tmp.foreign")), "not ours");
  }
}

constexpr uid_t kOther = 65534;  // nobody

bool IsRoot() { return ::geteuid() == 0; }

struct Owner {
  uid_t uid;
  gid_t gid;
  mode_t mode;
  friend bool operator==(const Owner&, const Owner&) = default;
};

// Uses lstat, so a link is described itself and not what it points to. The mask keeps the set-id
// and sticky bits along with the permissions, and a path that cannot be read gives mode 0.
Owner OwnerOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {0, 0, 0};
  return {st.st_uid, st.st_gid, st.st_mode & 07777};
}

// Whatever sits at the target's name is replaced (a link, never followed) or
// refused and left (a FIFO, a directory): nothing outside the directory
// changes content, mode or owner, and no file is created through a link.
TEST(WriteFileAtomic, WhatSitsAtTheTargetIsReplacedOrRefusedNeverWrittenThrough) {
  enum class Kind { kLinkToFile, kLinkToDirectory, kDanglingLink, kFifo, kDirectory };
  struct Case {
    const char* name;
    Kind kind;
    std::string error;  // after "open <path>: "; empty: written
  };
  const Case cases[] = {
      {"link to a file", Kind::kLinkToFile, ""},
      {"link to a directory", Kind::kLinkToDirectory, ""},
      {"dangling link", Kind::kDanglingLink, ""},
      {"FIFO", Kind::kFifo, "is a FIFO, not a regular file"},
      {"directory", Kind::kDirectory, "is a directory, not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ASSERT_EQ(::mkdir(dir.Join("elsewhere").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(dir.Join("etc").c_str(), 0700), 0);
    const std::string secret = dir.Join("elsewhere/agent.key");
    WriteAll(secret, "secret");
    ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
    // Only root can give a file away. With another owner on the secret, a change of owner made
    // through the link would show in the comparison at the end.
    if (IsRoot()) {
      ASSERT_EQ(::chown(secret.c_str(), kOther, kOther), 0);
    }
    const Owner secret_before = OwnerOf(secret);
    const std::string target = dir.Join("etc/tovakagent.prom");
    switch (c.kind) {
      case Kind::kLinkToFile: ASSERT_EQ(::symlink(secret.c_str(), target.c_str()), 0); break;
      case Kind::kLinkToDirectory: ASSERT_EQ(::symlink(dir.Join("elsewhere").c_str(), target.c_str()), 0); break;
      case Kind::kDanglingLink:
        // The name "created" does not exist. Opening the link for writing with O_CREAT would make
        // it, which the count of entries in "elsewhere" would reveal.
        ASSERT_EQ(::symlink(dir.Join("elsewhere/created").c_str(), target.c_str()), 0);
        break;
      case Kind::kFifo: ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0); break;
      case Kind::kDirectory: ASSERT_EQ(::mkdir(target.c_str(), 0700), 0); break;
    }

    base::Error err = WriteFileAtomic(target, "metrics\n", WriteOptions{.mode = 0644, .exact = true});

    if (c.error.empty()) {
      ASSERT_FALSE(err) << err.text();
      struct stat st {};
      // lstat looks at the name itself; stat would follow a link left in place and report the
      // regular file behind it.
      ASSERT_EQ(::lstat(target.c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(ReadAll(target), "metrics\n");
      EXPECT_EQ(OwnerOf(target), (Owner{::geteuid(), ::getegid(), 0644}));
    } else {
      EXPECT_EQ(err.text(), "open " + target + ": " + c.error);
      // The refused object must still be there as it was, neither removed nor replaced by a file.
      EXPECT_EQ(std::filesystem::symlink_status(target).type(), c.kind == Kind::kFifo
                                                                   ? std::filesystem::file_type::fifo
                                                                   : std::filesystem::file_type::directory);
    }
    EXPECT_EQ(ReadAll(secret), "secret");
    EXPECT_EQ(OwnerOf(secret), secret_before);
    EXPECT_EQ(EntriesIn(dir.Join("elsewhere")), 1u) << "nothing created through a link";
    EXPECT_EQ(EntriesIn(dir.Join("etc")), 1u) << "no temporary file left behind";
  }
}

// A link on the way to the directory is followed only where nobody but root
// could have made it: owned by root, in a directory only root can write.
// Any other is a failure naming it, and nothing is created behind it.
TEST(WriteFileAtomic, ALinkOnTheWayIsFollowedOnlyWhereOnlyRootCouldHaveMadeIt) {
  if (!IsRoot()) GTEST_SKIP() << "needs root to hand links and directories to another user";
  struct Case {
    const char* name;
    uid_t link_owner;
    uid_t holder_owner;
    mode_t holder_mode;
    bool followed;
    std::vector<AclEntry> holder_acl = {};
  };
  // The middle number of an access-control entry holds permission bits as in a mode: 7 includes
  // write, 5 does not. Hence the same directory with mode 0755 is refused in one case and accepted
  // in the next. The sticky bit does not help here, since others can still create links in such a
  // directory.
  const Case cases[] = {
      {"root's link in root's directory", 0, 0, 0755, true},
      {"root's link in a directory another user can write through its ACL", 0, 0, 0755, false, {{2, 7, kOther}}},
      {"root's link in a directory another user can read through its ACL", 0, 0, 0755, true, {{2, 5, kOther}}},
      {"another user's link in root's directory", kOther, 0, 0755, false},
      {"root's link in another user's directory", 0, kOther, 0755, false},
      {"root's link in a directory all can write", 0, 0, 0777, false},
      {"root's link in a sticky directory all can write", 0, 0, 01777, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // /var/lib/prometheus/node-exporter, swapped for a link to /opt/tovakagent/etc.
    const std::string holder = dir.Join("prometheus");
    const std::string behind = dir.Join("etc");
    ASSERT_EQ(::mkdir(holder.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(behind.c_str(), 0700), 0);
    WriteAll(behind + "/agent.key", "secret");
    ASSERT_EQ(::symlink(behind.c_str(), (holder + "/node-exporter").c_str()), 0);
    // lchown changes the link itself; chown would follow it and change the directory behind.
    ASSERT_EQ(::lchown((holder + "/node-exporter").c_str(), c.link_owner, c.link_owner), 0);
    ASSERT_EQ(::chown(holder.c_str(), c.holder_owner, c.holder_owner), 0);
    // mkdir applies the umask, so 0777 could come out as 0755; chmod sets the exact mode. It runs
    // before SetAcl because a later chmod would alter the mask of the access-control list.
    ASSERT_EQ(::chmod(holder.c_str(), c.holder_mode), 0);
    if (!SetAcl(holder, c.holder_acl)) GTEST_SKIP() << "no access-control lists here";
    const std::string link = holder + "/node-exporter";

    base::Error err = WriteFileAtomic(link + "/agent.key", "metrics\n");

    if (c.followed) {
      EXPECT_FALSE(err) << err.text();
      EXPECT_EQ(ReadAll(behind + "/agent.key"), "metrics\n");
    } else {
      // The error starts with the path asked for and then names the link that stopped it, so the
      // reader learns which part of the path to look at.
      EXPECT_EQ(err.text(), "open " + link + "/agent.key: " + link + " is a symbolic link, not followed");
      EXPECT_EQ(ReadAll(behind + "/agent.key"), "secret");
      EXPECT_EQ(EntriesIn(behind), 1u);
      // Removal follows the same rule as writing: the file behind the link must outlast it.
      EXPECT_EQ(RemoveFile(link + "/agent.key").text(),
                "remove " + link + "/agent.key: " + link + " is a symbolic link, not followed");
      EXPECT_EQ(ReadAll(behind + "/agent.key"), "secret");
    }
  }
}

// An existing file keeps its bits (never set-id ones) and owner only where
// nobody but root could have put it there; elsewhere the file gets exactly
// what the writer asks for, whatever was planted at its name.
TEST(WriteFileAtomic, OnlyAFileOnlyRootCouldHavePutThereKeepsItsModeAndOwner) {
  if (!IsRoot()) GTEST_SKIP() << "needs root to hand files to another user";
  struct Case {
    const char* name;
    uid_t dir_owner;
    mode_t dir_mode;
    uid_t file_owner;
    Owner want;
    std::vector<AclEntry> dir_acl = {};
  };
  // In the first case the planted 04755 loses its set-id bit and becomes 0755, and the owner
  // stays. In the others the file ends as root's with the 0644 asked for, even in the last, where
  // root owns it but anyone could have put it there.
  const Case cases[] = {
      {"root's directory", 0, 0755, kOther, {kOther, kOther, 0755}},
      {"root's directory another user can write through its ACL", 0, 0755, kOther, {0, 0, 0644}, {{2, 7, kOther}}},
      {"another user's directory", kOther, 0755, kOther, {0, 0, 0644}},
      {"root's directory all can write", 0, 0777, 0, {0, 0, 0644}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string textfile = dir.Join("node-exporter");
    ASSERT_EQ(::mkdir(textfile.c_str(), c.dir_mode), 0);
    ASSERT_EQ(::chmod(textfile.c_str(), c.dir_mode), 0);
    ASSERT_EQ(::chown(textfile.c_str(), c.dir_owner, c.dir_owner), 0);
    if (!SetAcl(textfile, c.dir_acl)) GTEST_SKIP() << "no access-control lists here";
    const std::string target = textfile + "/tovakagent.prom";
    WriteAll(target, "planted");
    ASSERT_EQ(::chown(target.c_str(), c.file_owner, c.file_owner), 0);
    // This comes after chown, which clears the set-id bits of an executable file; the other way
    // round, the test would plant a plain 0755.
    ASSERT_EQ(::chmod(target.c_str(), 04755), 0);

    ASSERT_FALSE(WriteFileAtomic(target, "metrics\n", WriteOptions{.mode = 0644, .exact = true}));

    EXPECT_EQ(ReadAll(target), "metrics\n");
    EXPECT_EQ(OwnerOf(target), c.want);
  }
}

TEST(Files, WritableByOthersNamesTheFirstDirectoryAnotherUserCanChange) {
  struct Case {
    const char* name;
    mode_t outer_mode;
    uid_t inner_owner;
    gid_t inner_group;
    mode_t inner_mode;
    std::string want;  // "outer", "inner" or ""
    std::vector<AclEntry> inner_acl = {};
  };
  // Write access for root's own group does not count as access by others, whether it comes from
  // the mode or the list. A sticky outer directory passes as well, since others cannot rename or
  // remove an entry there that is not theirs.
  const Case cases[] = {
      {"inner writable by another user through its ACL", 0755, 0, 0, 0755, "inner", {{2, 7, kOther}}},
      {"inner writable by another group through its ACL", 0755, 0, 0, 0755, "inner", {{8, 3, kOther}}},
      {"inner readable by another user through its ACL", 0755, 0, 0, 0755, "", {{2, 5, kOther}}},
      {"inner writable by root's group through its ACL", 0755, 0, 0, 0755, "", {{8, 7, 0}}},
      {"only ours", 0755, 0, 0, 0755, ""},
      {"outer writable by all", 0777, 0, 0, 0755, "outer"},
      {"outer sticky", 01777, 0, 0, 0755, ""},
      {"inner another user's", 0755, kOther, kOther, 0755, "inner"},
      {"inner writable by its group", 0755, 0, kOther, 0775, "inner"},
      {"inner writable by root's group", 0755, 0, 0, 0775, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without root, the cases that need another owner or group are left out one by one. The rest
    // still run, with the directories belonging to the user who runs the test.
    if (!IsRoot() && (c.inner_owner != 0 || c.inner_group != 0)) continue;
    TempDir dir;
    const std::string outer = dir.Join("outer");
    const std::string inner = outer + "/inner";
    ASSERT_EQ(::mkdir(outer.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(inner.c_str(), 0755), 0);
    if (IsRoot()) {
      ASSERT_EQ(::chown(inner.c_str(), c.inner_owner, c.inner_group), 0);
    }
    ASSERT_EQ(::chmod(inner.c_str(), c.inner_mode), 0);
    ASSERT_EQ(::chmod(outer.c_str(), c.outer_mode), 0);
    if (!SetAcl(inner, c.inner_acl)) GTEST_SKIP() << "no access-control lists here";
    // Turns the short word of the case into the full path; "inner" lies below "outer", so it
    // cannot be joined to the root directly.
    std::string want = c.want.empty() ? "" : dir.Join(c.want == "outer" ? "outer" : "outer/inner");
    EXPECT_EQ(WritableByOthers(inner), want);
  }
  EXPECT_EQ(WritableByOthers("/nonexistent/dir"), "");
}

TEST(Files, MakeDirs) {
  TempDir dir;
  ASSERT_FALSE(MakeDirs(dir.Join("a/b/c")));
  EXPECT_TRUE(PathExists(dir.Join("a/b/c")));
  WriteAll(dir.Join("file"), "x");
  // A regular file in the middle of the path cannot hold a directory, so this must report an
  // error.
  EXPECT_TRUE(MakeDirs(dir.Join("file/sub")));
}

// Every kind of path a local file can turn out to be: reading never blocks
// and never reads more than the cap.
TEST(Files, ReadFileAcceptsOnlyRegularFilesWithinTheCap) {
  TempDir dir;
  WriteAll(dir.Join("small"), "12345");
  WriteAll(dir.Join("large"), "123456");
  WriteAll(dir.Join("sparse"), "");
  // The size becomes 2 GiB without disk blocks behind it, so the case costs no space, while
  // reading it whole would take that much memory.
  ASSERT_EQ(::truncate(dir.Join("sparse").c_str(), 2LL << 30), 0);
  // Opening a FIFO for reading waits for a writer unless told not to, and /dev/zero below never
  // ends; a careless read of either would hang the test.
  ASSERT_EQ(::mkfifo(dir.Join("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink(dir.Join("small").c_str(), dir.Join("link").c_str()), 0);
  ASSERT_EQ(::symlink("/dev/zero", dir.Join("zero").c_str()), 0);
  ::mkdir(dir.Join("dir").c_str(), 0700);
  struct Case {
    std::string name;
    Links links;
    std::string content;
    std::string error;  // after "<verb> <path>: "
  };
  // The cap of 5 bytes is inclusive: "12345" is read, "123456" is refused, and no partial content
  // comes back with the error. The same link is read or refused depending only on the Links value.
  const Case cases[] = {
      {"small", Links::kRefuse, "12345", ""},
      {"link", Links::kFollow, "12345", ""},
      {"link", Links::kRefuse, "", "is a symbolic link, not a regular file"},
      {"missing", Links::kFollow, "", "no such file or directory"},
      {"fifo", Links::kFollow, "", "is a FIFO, not a regular file"},
      {"zero", Links::kFollow, "", "is a character device, not a regular file"},
      {"dir", Links::kFollow, "", "is a directory, not a regular file"},
      {"large", Links::kFollow, "", "larger than 5 bytes"},
      {"sparse", Links::kFollow, "", "larger than 5 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [content, err] = ReadFile(dir.Join(c.name), 5, c.links);
    EXPECT_EQ(content, c.content);
    // A file that is too large has already been opened, so its error begins with "read"; the other
    // refusals come from opening. Comparing rfind at position 0 with 0 tests how the text begins.
    std::string verb = c.error.rfind("larger", 0) == 0 ? "read " : "open ";
    EXPECT_EQ(err.text(), c.error.empty() ? "" : verb + dir.Join(c.name) + ": " + c.error);
  }
}

}  // namespace
}  // namespace tovak::os
