// The name service restriction, in a private mount namespace whose /etc names
// a module that does not exist: a restricted lookup still answers from the
// files, where the host's configuration would find nothing.
#include "os/own_defaults.h"

#include <grp.h>
#include <netdb.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace tovak::os {
namespace {

using testing::TempDir;
using testing::WriteAll;

// The probe's answers as a child's exit status, one bit each.
constexpr int kHostFound = 1;
constexpr int kUserFound = 2;
constexpr int kGroupFound = 4;
constexpr int kSetupFailed = 64;

class NameServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
    WriteAll(etc_.Join("nsswitch.conf"),
             "passwd: tovaknosuchmodule\ngroup: tovaknosuchmodule\nhosts: tovaknosuchmodule\n"
             "shadow: tovaknosuchmodule\n");
    WriteAll(etc_.Join("hosts"), "192.0.2.77 tovak-nss-probe.test\n");
    WriteAll(etc_.Join("passwd"), "tovakprobe:x:4242:4243::/nonexistent:/bin/false\n");
    WriteAll(etc_.Join("group"), "tovakprobegroup:x:4243:\n");
  }

  // Runs fn in a child that sees etc_ as /etc; its exit status.
  template <class Fn>
  int InPrivateEtc(Fn fn) {
    pid_t pid = ::fork();
    if (pid == 0) {
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount(etc_.path().c_str(), "/etc", nullptr, MS_BIND, nullptr) != 0) {
        ::_exit(kSetupFailed);
      }
      ::_exit(fn());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  static int Lookups() {
    int found = 0;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* result = nullptr;
    if (::getaddrinfo("tovak-nss-probe.test", nullptr, &hints, &result) == 0) {
      char text[64] = {};
      ::getnameinfo(result->ai_addr, result->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST);
      if (std::string(text) == "192.0.2.77") found |= kHostFound;
      ::freeaddrinfo(result);
    }
    if (passwd* pw = ::getpwnam("tovakprobe"); pw != nullptr && pw->pw_uid == 4242) found |= kUserFound;
    if (group* gr = ::getgrgid(4243); gr != nullptr && std::string(gr->gr_name) == "tovakprobegroup") {
      found |= kGroupFound;
    }
    return found;
  }

  TempDir etc_;
};

TEST_F(NameServiceTest, TheHostsConfigurationWouldFindNothing) {
  // getent is a fresh process with glibc's own reading of nsswitch.conf: the
  // fixture really names only a module that is not there.
  int status = InPrivateEtc([] {
    return std::system("getent hosts tovak-nss-probe.test >/dev/null || getent passwd tovakprobe >/dev/null") == 0
               ? 1 : 0;
  });
  if (status == kSetupFailed) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(status, 0);
}

TEST_F(NameServiceTest, RestrictedLookupsUseTheFilesAndNoModule) {
  int status = InPrivateEtc([] {
    RestrictNameService();
    return Lookups();
  });
  if (status == kSetupFailed) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(status, kHostFound | kUserFound | kGroupFound);
}

}  // namespace
}  // namespace tovak::os
