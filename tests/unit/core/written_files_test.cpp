// Every file the agent writes as root, with something planted at its name
// (a link to a file elsewhere, a link to a directory, a FIFO, a directory),
// and the textfile directory swapped for another user's link: nothing
// outside changes owner, mode or content, and no file is created through a
// link.
#include <sys/stat.h>
#include <unistd.h>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "inventory/startup_state.h"
#include "machine/machine_state.h"
#include "os/files.h"
#include "status/last_pass.h"
#include "support/access_control.h"
#include "support/fresh_root.h"
#include "support/temp_dir.h"

namespace tovak {
namespace {

namespace fs = std::filesystem;
using testing::ReadAll;
using testing::WriteAll;

constexpr uid_t kOther = 65534;  // nobody

enum class Kind { kLinkToFile, kLinkToDirectory, kFifo, kDirectory };

const char* Name(Kind kind) {
  switch (kind) {
    case Kind::kLinkToFile: return "link to a file";
    case Kind::kLinkToDirectory: return "link to a directory";
    case Kind::kFifo: return "FIFO";
    case Kind::kDirectory: return "directory";
  }
  return "";
}

struct Snapshot {
  std::string content;
  uid_t uid = 0;
  mode_t mode = 0;
  size_t entries = 0;
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

// The file outside and its directory, as far as a writer could change them.
Snapshot Outside(const std::string& dir) {
  Snapshot s;
  s.content = ReadAll(dir + "/agent.key");
  struct stat st {};
  if (::lstat((dir + "/agent.key").c_str(), &st) == 0) {
    s.uid = st.st_uid;
    s.mode = st.st_mode & 07777;
  }
  s.entries = static_cast<size_t>(std::distance(fs::directory_iterator(dir), {}));
  return s;
}

class WrittenFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_.Join("/opt/tovakagent/etc/startup"));
    fs::create_directories(root_.Join("/var/lib/prometheus/node-exporter"));
    elsewhere_ = root_.Join("/elsewhere");
    fs::create_directories(elsewhere_);
    WriteAll(elsewhere_ + "/agent.key", "secret");
    if (::geteuid() == 0) {
      ASSERT_EQ(::chown((elsewhere_ + "/agent.key").c_str(), kOther, kOther), 0);
    }
    ::chmod((elsewhere_ + "/agent.key").c_str(), 04755);
  }

  void Plant(Kind kind, const std::string& path) const {
    switch (kind) {
      case Kind::kLinkToFile: fs::create_symlink(elsewhere_ + "/agent.key", path); break;
      case Kind::kLinkToDirectory: fs::create_directory_symlink(elsewhere_, path); break;
      case Kind::kFifo: ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); break;
      case Kind::kDirectory: fs::create_directory(path); break;
    }
  }

  testing::FreshRoot root_;
  std::string elsewhere_;
};

status::PassSummary Summary() {
  status::PassSummary s;
  s.machine_id = "m-1";
  s.enabled = true;
  return s;
}

TEST_F(WrittenFiles, NothingPlantedAtAFilesNameIsWrittenThrough) {
  struct Writer {
    const char* file;  // host path
    std::function<base::Error()> write;
    // Reads the file before it writes it: what a link points at may fail the
    // reading (a broken counter file is reported, never reset).
    bool reads_first = false;
  };
  const Writer writers[] = {
      {"/opt/tovakagent/etc/.machine_state", [] { return machine::CommitState({"m-1", true, "web01", "beta"}); }},
      {"/opt/tovakagent/etc/startup/.startup_state",
       [] { return inventory::CommitStartupState(inventory::StartupInfoState{}); }},
      {"/opt/tovakagent/etc/last_pass.json", [] { return status::WriteStatus(Summary()); }},
      {"/var/lib/prometheus/node-exporter/tovakagent.prom", [] { return status::WriteStatus(Summary()); }},
      {"/opt/tovakagent/etc/.installer_counters", [] { return status::RecordRefusal("its MD5 differs"); }, true},
  };
  for (const Writer& w : writers) {
    for (Kind kind : {Kind::kLinkToFile, Kind::kLinkToDirectory, Kind::kFifo, Kind::kDirectory}) {
      SCOPED_TRACE(std::string(w.file) + " as " + Name(kind));
      const std::string path = root_.Join(w.file);
      fs::remove_all(path);
      Plant(kind, path);
      const Snapshot before = Outside(elsewhere_);

      base::Error err = w.write();

      EXPECT_EQ(Outside(elsewhere_), before);
      if (kind == Kind::kFifo || kind == Kind::kDirectory) {
        // Refused with a text naming it, and left as it was.
        EXPECT_NE(err.text().find(path + ": is a"), std::string::npos) << err.text();
        EXPECT_EQ(fs::symlink_status(path).type(), kind == Kind::kFifo ? fs::file_type::fifo : fs::file_type::directory);
      } else if (err && w.reads_first) {
        // Failed on what it read: the link stays, nothing written through it.
        EXPECT_EQ(fs::symlink_status(path).type(), fs::file_type::symlink) << err.text();
      } else {
        EXPECT_FALSE(err) << err.text();
        // The link itself is replaced by the agent's own file.
        EXPECT_EQ(fs::symlink_status(path).type(), fs::file_type::regular);
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, ::geteuid());
        EXPECT_EQ(st.st_mode & 07000, 0u) << "no set-id bit taken from the link's target";
      }
      fs::remove_all(path);
    }
  }
}

// Debian's /var/lib/prometheus belongs to the exporter's user, who can swap
// node-exporter for a link to any directory: the metrics are then not
// written, with a failure naming the link; the summary still is.
TEST_F(WrittenFiles, ATextfileDirectorySwappedForAnotherUsersLinkIsNotFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the directory to another user";
  const std::string prometheus = root_.Join("/var/lib/prometheus");
  const std::string textfile = prometheus + "/node-exporter";
  fs::remove_all(textfile);
  fs::create_directory_symlink(elsewhere_, textfile);
  ASSERT_EQ(::lchown(textfile.c_str(), kOther, kOther), 0);
  ASSERT_EQ(::chown(prometheus.c_str(), kOther, kOther), 0);
  const Snapshot before = Outside(elsewhere_);

  base::Error err = status::WriteStatus(Summary());

  EXPECT_EQ(err.text(), "open " + textfile + "/tovakagent.prom: " + textfile + " is a symbolic link, not followed");
  EXPECT_EQ(Outside(elsewhere_), before);
  EXPECT_FALSE(fs::exists(elsewhere_ + "/tovakagent.prom"));
  EXPECT_EQ(ReadAll(root_.Join("/opt/tovakagent/etc/last_pass.json")), status::EncodeSummary(Summary()));
  // Full removal's deletion of the metrics file does not follow it either.
  WriteAll(elsewhere_ + "/tovakagent.prom", "foreign");
  WriteAll(elsewhere_ + "/tovakagent-package.prom", "foreign");
  EXPECT_TRUE(status::RemoveMetrics());
  EXPECT_EQ(ReadAll(elsewhere_ + "/tovakagent.prom"), "foreign");
  EXPECT_EQ(ReadAll(elsewhere_ + "/tovakagent-package.prom"), "foreign");
  EXPECT_EQ(os::WritableByOthers(textfile), prometheus);
}

// A textfile directory of root's that an access-control list lets the
// exporter's user write: that user's file at the metrics file's name gives
// the new file neither its owner nor its mode, and the pass can warn.
TEST_F(WrittenFiles, ATextfileDirectoryWritableThroughAnACLCountsAsAnotherUsers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a file to another user";
  const std::string textfile = root_.Join("/var/lib/prometheus/node-exporter");
  if (!testing::SetAcl(textfile, {{2, 7, kOther}})) GTEST_SKIP() << "no access-control lists here";
  const std::string metrics = textfile + "/tovakagent.prom";
  WriteAll(metrics, "planted");
  ASSERT_EQ(::chown(metrics.c_str(), kOther, kOther), 0);
  ASSERT_EQ(::chmod(metrics.c_str(), 0666), 0);

  ASSERT_FALSE(status::WriteStatus(Summary()));

  struct stat st {};
  ASSERT_EQ(::stat(metrics.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(os::WritableByOthers(textfile), textfile);
}

}  // namespace
}  // namespace tovak
