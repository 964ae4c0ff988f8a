#include "os/override_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <filesystem>

#include "os/host.h"
#include "os/test_seams.h"
#include "support/fresh_root.h"
#include "support/temp_dir.h"

namespace tovak::os {
namespace {

using testing::TempDir;
using testing::WriteAll;

constexpr OverrideKey kKeys[] = {{"backend_url", ValueKind::kHttpsURL}, {"textfile_dir", ValueKind::kAbsolutePath}};

TEST(OverrideValue, EachKindAcceptsAndRefuses) {
  struct Case {
    ValueKind kind;
    std::string value;
    std::string want;  // the value kept, or "!" and the start of the complaint
  };
  for (const Case& c : std::vector<Case>{
           {ValueKind::kHttpsURL, "https://api.example.com", "https://api.example.com"},
           {ValueKind::kHttpsURL, "HTTPS://api.example.com:8443/v2//", "HTTPS://api.example.com:8443/v2"},
           {ValueKind::kHttpsURL, "http://api.example.com", "!not an https URL"},
           {ValueKind::kHttpsURL, "api.example.com", "!not an https URL"},
           {ValueKind::kHttpsURL, "https://", "!no host"},
           {ValueKind::kHttpsURL, "https://:443/x", "!no host"},
           {ValueKind::kHttpsURL, "https://a.example:", "!an empty port"},
           {ValueKind::kHttpsURL, "https://a.example/x?y=1", "!a URL here has no query"},
           {ValueKind::kHttpsURL, "https://a.example/a b", "!a URL has no blank"},
           {ValueKind::kDsn, "https://0123abcd@errors.example.com/7", "https://0123abcd@errors.example.com/7"},
           {ValueKind::kDsn, "https://errors.example.com/7", "!no key before '@'"},
           {ValueKind::kDsn, "https://k@errors.example.com", "!no project number"},
           {ValueKind::kDsn, "https://k@errors.example.com/x7", "!no project number"},
           {ValueKind::kProxyURL, "http://proxy.corp:3128", "http://proxy.corp:3128"},
           {ValueKind::kProxyURL, "https://u:p@proxy.corp/", "https://u:p@proxy.corp"},
           {ValueKind::kProxyURL, "socks5://proxy.corp", "!not an http or https URL"},
           {ValueKind::kName, "PRODUCTION", "PRODUCTION"},
           {ValueKind::kName, "eu-west_1.b", "eu-west_1.b"},
           {ValueKind::kName, "two words", "!only letters"},
           {ValueKind::kName, std::string(65, 'a'), "!not 1 to 64"},
           {ValueKind::kAbsolutePath, "/var/lib/node_exporter/textfile/", "/var/lib/node_exporter/textfile"},
           {ValueKind::kAbsolutePath, "/", "/"},
           {ValueKind::kAbsolutePath, "var/lib", "!not an absolute path"},
           {ValueKind::kAbsolutePath, "/var/../etc", "!a path here has no \".\" or \"..\""},
           {ValueKind::kAbsolutePath, "/var/./lib", "!a path here has no \".\" or \"..\""},
       }) {
    std::string value = c.value;
    std::string why = CheckValue(c.kind, &value);
    if (c.want.starts_with("!")) {
      EXPECT_TRUE(why.starts_with(c.want.substr(1))) << c.value << ": " << why;
    } else {
      EXPECT_EQ(why, "") << c.value;
      EXPECT_EQ(value, c.want) << c.value;
    }
  }
}

TEST(OverrideParse, ComplaintsNameFileLineAndKey) {
  OverrideFile file = ParseOverride("/etc/tovakagent/agent.conf",
                                    "# comment\n"
                                    "\n"
                                    "  backend_url =  https://api.example.com  \n"
                                    "textfile_dir = relative/dir\n"
                                    "backend = https://x.example\n"
                                    "no equals sign\n"
                                    "textfile_dir=/srv/textfile\r\n",
                                    kKeys);
  EXPECT_EQ(file.state, OverrideFile::State::kRead);
  ASSERT_EQ(file.values.size(), 2u);
  EXPECT_EQ(file.values.at("backend_url").value, "https://api.example.com");
  EXPECT_EQ(file.values.at("backend_url").line, 3);
  EXPECT_EQ(file.values.at("textfile_dir").value, "/srv/textfile");
  EXPECT_EQ(file.values.at("textfile_dir").line, 7);
  EXPECT_EQ(file.complaints, (std::vector<std::string>{
                                 "/etc/tovakagent/agent.conf line 4: textfile_dir: not an absolute path; the built-in "
                                 "value is used",
                                 "/etc/tovakagent/agent.conf line 5: unknown key \"backend\"; the line is ignored",
                                 "/etc/tovakagent/agent.conf line 6: not \"key = value\"; the line is ignored",
                             }));
}

TEST(OverrideParse, ABadValueLaterDropsAnEarlierGoodOne) {
  OverrideFile file = ParseOverride("f", "backend_url = https://a.example\nbackend_url = http://b.example\n", kKeys);
  EXPECT_TRUE(file.values.empty());
  EXPECT_EQ(file.complaints.size(), 1u);
}

TEST(OverrideRead, TrustedOnlyAsRootsRegularFileNoOneElseWrites) {
  TempDir dir;
  std::string path = dir.Join("agent.conf");
  OverrideFile absent = ReadOverride(path, kKeys);
  EXPECT_EQ(absent.state, OverrideFile::State::kAbsent);
  EXPECT_TRUE(absent.complaints.empty());

  WriteAll(path, "backend_url = https://api.example.com\n");
  ::chmod(path.c_str(), 0644);
  OverrideFile good = ReadOverride(path, kKeys);
  EXPECT_EQ(good.state, OverrideFile::State::kRead);
  EXPECT_EQ(good.values.at("backend_url").value, "https://api.example.com");

  struct Case {
    const char* label;
    std::function<void()> make;
    std::string complaint;
  };
  std::string other = dir.Join("other.conf");
  for (const Case& c : std::vector<Case>{
           {"group-writable", [&] { ::chmod(path.c_str(), 0664); }, "can be written by a user other than root"},
           {"world-writable", [&] { ::chmod(path.c_str(), 0646); }, "can be written by a user other than root"},
           {"another owner", [&] { ASSERT_EQ(::chown(path.c_str(), 1000, 1000), 0); }, "is not owned by root"},
           {"a link", [&] {
              std::filesystem::rename(path, other);
              std::filesystem::create_symlink(other, path);
            }, "is a symbolic link"},
           {"a directory", [&] { std::filesystem::create_directory(path); }, "is a directory"},
       }) {
    std::filesystem::remove_all(path);
    std::filesystem::remove_all(other);
    WriteAll(path, "backend_url = https://api.example.com\n");
    ::chmod(path.c_str(), 0644);
    if (std::string(c.label) == "a directory") std::filesystem::remove(path);
    c.make();
    OverrideFile got = ReadOverride(path, kKeys);
    EXPECT_EQ(got.state, OverrideFile::State::kIgnored) << c.label;
    EXPECT_TRUE(got.values.empty()) << c.label;
    ASSERT_EQ(got.complaints.size(), 1u) << c.label;
    EXPECT_NE(got.complaints[0].find(c.complaint), std::string::npos) << got.complaints[0];
    EXPECT_NE(got.complaints[0].find("the built-in settings are used"), std::string::npos) << got.complaints[0];
  }
}

TEST(OverrideSettings, FileBeforeTestSeamBeforeBuiltIn) {
  testing::FreshRoot root;
  ScopedTestSeam update("TOVAK_TEST_UPDATE_URL", "https://seam.example");
  ScopedTestSeam backend("TOVAK_TEST_BACKEND_URL", "https://seam-backend.example");
  ScopedTestSeam environment("TOVAK_TEST_ENVIRONMENT", "");
  std::filesystem::create_directories(root.Join("/etc/tovakagent"));
  WriteAll(root.Join("/etc/tovakagent/agent.conf"),
           "backend_url = https://file.example\ntextfile_dir = /srv/textfile\nproxy = http://proxy.corp:3128\n"
           "trust_file = /etc/corp/ca.pem\nenvironment = bad value\n");
  ::chmod(root.Join("/etc/tovakagent/agent.conf").c_str(), 0600);
  EXPECT_EQ(OverridePath(), root.Join("/etc/tovakagent/agent.conf"));
  EXPECT_EQ(BackendURL(), "https://file.example");
  EXPECT_EQ(UpdateURL(), "https://seam.example");
  EXPECT_EQ(TextfileDir(), root.Join("/srv/textfile"));
  EXPECT_EQ(TrustFile(), root.Join("/etc/corp/ca.pem"));
  EXPECT_EQ(Proxy(), "http://proxy.corp:3128");
  EXPECT_EQ(OverrideState(), "read");
  ASSERT_EQ(OverrideComplaints().size(), 1u);
  EXPECT_NE(OverrideComplaints()[0].find("line 5: environment: "), std::string::npos);
  std::map<std::string, std::string> sources;
  for (const EffectiveSetting& s : EffectiveSettings()) sources[s.key] = s.source;
  EXPECT_EQ(sources["backend_url"], root.Join("/etc/tovakagent/agent.conf") + " line 1");
  EXPECT_EQ(sources["update_url"], "test seam TOVAK_TEST_UPDATE_URL");
  EXPECT_EQ(sources["environment"], "built in");
  EXPECT_EQ(Environment(), "BETA");
  EXPECT_EQ(sources.size(), 7u);
}

TEST(OverrideSettings, AbsentFileLeavesEveryBuiltInValue) {
  testing::FreshRoot root;
  ScopedTestSeam backend("TOVAK_TEST_BACKEND_URL", "");
  EXPECT_EQ(OverrideState(), "absent");
  EXPECT_TRUE(OverrideComplaints().empty());
  EXPECT_EQ(BackendURL(), "https://backend.tovakagent.invalid");
  EXPECT_EQ(TextfileDir(), root.Join("/var/lib/prometheus/node-exporter"));
  EXPECT_EQ(TrustFile(), "");
  EXPECT_EQ(Proxy(), "");
}

}  // namespace
}  // namespace tovak::os
