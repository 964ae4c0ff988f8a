// The update installer run for real in a fresh root: a download is installed
// only when it is a regular file, the published program, signed when a
// signing key is installed, and answers -version; anything else is refused
// in one line and leaves every file exactly as it was found.
#include <csignal>
#include <functional>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/md5.h"
#include "e2e/agent_sandbox.h"
#include "environments.h"
#include "installer_fixture.h"
#include "support/fake_backend.h"
#include "support/signing_keys.h"
#include "support/temp_dir.h"

namespace tovak::testing {
namespace {

namespace fs = std::filesystem;

// The download is a byte copy of the agent binary and the published MD5 is taken from that same
// binary, so the checksum holds. No key file is written, so the install goes through unsigned and
// the message says nothing of a signature.
TEST_F(InstallerFixture, MatchingDownloadReplacesTheProgramAndKeepsTheOldOne) {
  const std::string agent = ReadAll(TOVAK_AGENT_BINARY);
  Download(agent);
  Publish(MD5Of(TOVAK_AGENT_BINARY));

  ProcessResult r = RunInstaller();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string("Installed version ") + AGENT_SHORT_SHA + " as " + box_.ProgramPath() +
                       " (previous program kept as .old)\n");
  // EXPECT_TRUE on the comparison, because EXPECT_EQ would print two whole programs on a mismatch.
  EXPECT_TRUE(ReadAll(box_.ProgramPath()) == agent);
  // Download leaves the file at 0644, so this shows that the installed program does not take over
  // the download's mode. 0750 is what SetUp gave the old program.
  EXPECT_EQ(FileMode(box_.ProgramPath()), 0750u);
  EXPECT_EQ(ReadAll(OldPath()), kOldProgram);
  EXPECT_FALSE(fs::exists(NewPath()));
  // Comparing the whole set also catches a temporary copy left in bin/. The checksum file stays
  // after an install.
  EXPECT_EQ(BinEntries(), (std::set<std::string>{"tovakagent-updater.bin", "tovakagent-updater.bin.md5",
                                                 "tovakagent-updater.bin.old"}));

  // The installed program runs, and the next run finds nothing to do.
  EXPECT_EQ(box_.Run({"-version"}).status, 0);
  r = RunInstaller();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "No new program to install: " + NewPath() + " is absent\n");
  EXPECT_TRUE(ReadAll(box_.ProgramPath()) == agent);
}

// An existing file at KeyPath() is what makes the signature count. The signature is made over the
// agent binary, whose bytes equal the download's.
TEST_F(InstallerFixture, SignedDownloadIsInstalledWhenAKeyIsInstalled) {
  SigningKey key;
  WriteAll(KeyPath(), key.public_pem());
  Download(ReadAll(TOVAK_AGENT_BINARY));
  Publish(MD5Of(TOVAK_AGENT_BINARY));
  WriteAll(SignaturePath(), key.SignatureFileFor(TOVAK_AGENT_BINARY));

  ProcessResult r = RunInstaller();
  EXPECT_EQ(r.out, std::string("Installed version ") + AGENT_SHORT_SHA + " as " + box_.ProgramPath() +
                       " (signature verified, previous program kept as .old)\n");
  EXPECT_TRUE(ReadAll(box_.ProgramPath()) == ReadAll(TOVAK_AGENT_BINARY));
}

// The whole way: a pass of the real agent downloads a signed release, the
// installer checks and installs it, and the installed program's pass is current.
TEST_F(InstallerFixture, APassDownloadsASignedReleaseAndTheInstallerPutsItInPlace) {
  FakeBackend backend;
  // Both settings must be in box_.env before the first run: they point the agent at the local
  // server and have it accept the server's test CA.
  box_.env["TOVAK_TEST_UPDATE_URL"] = backend.url();
  box_.env["SSL_CERT_FILE"] = backend.ca_file();
  box_.WriteState(R"({"MachineID":"m-1","Enabled":false,"Name":"","UpdateChannel":"beta"})");
  // The running agent; the release is the same program with bytes appended.
  fs::copy_file(TOVAK_AGENT_BINARY, box_.ProgramPath(), fs::copy_options::overwrite_existing);
  const std::string release = backend.dir() + "/release.bin";
  // The loader ignores bytes after the end of the program image, so the release still runs and
  // answers -version while its MD5 differs from the running agent's.
  WriteAll(release, ReadAll(TOVAK_AGENT_BINARY) + "\nrelease 2\n");
  SigningKey key;
  WriteAll(KeyPath(), key.public_pem());
  WriteAll(backend.dir() + "/release.sig", key.SignatureFileFor(release));
  const std::string base = "/linux/tovakagent/beta/tovakagent-updater.bin";
  // Only the MD5 is a parameter, since the program and its signature are served from files in the
  // backend's directory. A new release overwrites those two files and then publishes its MD5
  // through this.
  auto routes = [&](const std::string& md5) {
    backend.SetRoutes(nlohmann::json::array(
        {{{"method", {"HEAD", "GET"}}, {"path", base + ".md5"}, {"body_json", {{"MD5", md5}}}},
         {{"method", {"HEAD", "GET"}}, {"path", base + ".sig"}, {"body_file", "release.sig"}},
         {{"method", {"HEAD", "GET"}}, {"path", base}, {"body_file", "release.bin"}}}));
  };
  routes(MD5Of(release));

  EXPECT_EQ(box_.Run({}).status, 0);
  ProcessResult r = RunInstaller();
  // rfind with position 0 can match only at the start, so 0 means that the output begins with this
  // text.
  EXPECT_EQ(r.out.rfind("Installed version ", 0), 0u) << r.out;
  EXPECT_TRUE(ReadAll(box_.ProgramPath()) == ReadAll(release));
  // This pass runs the installed release 2, whose own MD5 now equals the published one, so it has
  // nothing to download.
  EXPECT_EQ(box_.Run({}).status, 0);
  EXPECT_FALSE(fs::exists(NewPath())) << "the installed release is current";

  // A release whose signature the channel swapped for another key's is downloaded but never installed.
  SigningKey other;
  WriteAll(release, ReadAll(TOVAK_AGENT_BINARY) + "\nrelease 3\n");
  // The installed key is still the first one and the published MD5 is that of release 3, so the
  // signature is the only check that can fail here.
  WriteAll(backend.dir() + "/release.sig", other.SignatureFileFor(release));
  routes(MD5Of(release));
  EXPECT_EQ(box_.Run({}).status, 0);
  r = RunInstaller();
  EXPECT_EQ(r.out, "Not installing " + NewPath() + ": signature does not verify with the signing key\n");
  EXPECT_TRUE(ReadAll(box_.ProgramPath()) == ReadAll(TOVAK_AGENT_BINARY) + "\nrelease 2\n");
}

// What a download and its checksum can be, each refused in one line with
// nothing changed: not the program, not the download, no file outside bin/.
TEST_F(InstallerFixture, BadDownloadsAreRefusedAndNothingChanges) {
  const std::string agent = ReadAll(TOVAK_AGENT_BINARY);
  const std::string agent_md5 = MD5Of(TOVAK_AGENT_BINARY);
  // signed_by installs the public half of key; other_key is never installed, so what it signs must
  // be refused.
  SigningKey key, other_key;
  // A file elsewhere with the published content: a link to it must not be followed.
  const std::string outside = box_.Host("/srv/elsewhere.bin");
  fs::create_directories(fs::path(outside).parent_path());
  std::string upper_md5 = agent_md5;
  // toupper is undefined for negative values, hence the cast to unsigned char. Digits stay as they
  // are: "3fa" becomes "3FA".
  for (char& ch : upper_md5) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));

  // Says what stands at NewPath(). checksum_is uses the same kinds for the checksum file, where
  // kFile means that the published file is just removed.
  enum class Kind { kFile, kLinkOutside, kLinkZero, kFifo, kDirectory };
  struct Case {
    std::string name;
    Kind kind = Kind::kFile;
    std::string download = "";  // content of a regular download; empty: the agent program
    std::string md5 = "";       // published MD5; "OWN": the download's own; empty: the agent's
    std::string why;
    std::function<void()> also = nullptr;  // more set-up (checksum, key, signature)
  };
  // Three programs that fail only when run: one exits with 3, one ends well without a version
  // line, one ignores SIGTERM and loops for ever. Their cases publish "OWN", so the MD5 check
  // passes and -version is reached.
  const std::string failing = "#!/bin/sh\necho broken >&2\nexit 3\n";
  const std::string silent = "#!/bin/sh\necho hello\n";
  const std::string deaf = "#!/bin/bash\ntrap '' TERM\nwhile :; do sleep 1; done\n";
  auto checksum_is = [&](Kind kind) {
    return [this, kind, outside] {
      // Publish has already written this file, and neither mkfifo nor create_symlink replaces an
      // existing name.
      fs::remove(ChecksumPath());
      if (kind == Kind::kFifo) ::mkfifo(ChecksumPath().c_str(), 0644);
      if (kind == Kind::kLinkOutside) fs::create_symlink(outside, ChecksumPath());
    };
  };
  // Installs the key, then a signature by signer, or text as it stands, or none when signer is
  // null and text is empty. It signs NewPath(), so the returned function may run only after the
  // download is in place.
  auto signed_by = [&](const SigningKey* signer, const std::string& text) {
    return [this, &key, signer, text] {
      WriteAll(KeyPath(), key.public_pem());
      fs::remove(SignaturePath());
      if (signer != nullptr) WriteAll(SignaturePath(), signer->SignatureFileFor(NewPath()));
      if (!text.empty()) WriteAll(SignaturePath(), text);
    };
  };
  // 64 bytes take 88 base64 characters, the last two being padding, so this gets past the decoding
  // and length checks and fails at verification. "AAAA" is 3 bytes and stops at the length check.
  const std::string bad64 = std::string(86, 'A') + "==\n";  // 64 zero bytes: a wrong signature
  const Case cases[] = {
      {"link to a file elsewhere", Kind::kLinkOutside, "", "", "open " + NewPath() + ": is a symbolic link, not a regular file"},
      {"link to /dev/zero", Kind::kLinkZero, "", "", "is a symbolic link, not a regular file"},
      {"FIFO", Kind::kFifo, "", "", "open " + NewPath() + ": is a FIFO, not a regular file"},
      {"directory", Kind::kDirectory, "", "", "is a directory, not a regular file"},
      {"truncated", Kind::kFile, agent.substr(0, agent.size() / 2), "", "differs from the published " + agent_md5},
      {"wrong MD5", Kind::kFile, "", "0123456789abcdef0123456789abcdef",
       "its MD5 " + agent_md5 + " differs from the published 0123456789abcdef0123456789abcdef"},
      {"upper-case checksum", Kind::kFile, "", upper_md5, "differs from the published " + upper_md5},
      {"checksum is a FIFO", Kind::kFile, "", "", "open " + ChecksumPath() + ": is a FIFO, not a regular file",
       checksum_is(Kind::kFifo)},
      {"checksum is a link", Kind::kFile, "", "", "is a symbolic link, not a regular file", checksum_is(Kind::kLinkOutside)},
      {"no checksum file", Kind::kFile, "", "", "open " + ChecksumPath() + ": no such file or directory",
       checksum_is(Kind::kFile)},
      {"checksum too large", Kind::kFile, "", "", "larger than 4096 bytes",
       [this] { WriteAll(ChecksumPath(), std::string(5000, ' ')); }},
      {"checksum not JSON", Kind::kFile, "", "", "checksum file: ", [this] { WriteAll(ChecksumPath(), "<html>"); }},
      {"fails -version", Kind::kFile, failing, "OWN", "-version failed: exit status 3"},
      {"prints no version", Kind::kFile, silent, "OWN", "-version printed no version line"},
      {"ignores the stop of -version", Kind::kFile, deaf, "OWN", "-version did not end within 3.000s"},
      {"no signature", Kind::kFile, "", "", "no usable signature: open " + SignaturePath() + ": no such file",
       signed_by(nullptr, "")},
      {"malformed signature", Kind::kFile, "", "", "signature file: illegal base64 data", signed_by(nullptr, "not base64!\n")},
      {"short signature", Kind::kFile, "", "", "signature file: 3 bytes, not 64", signed_by(nullptr, "AAAA\n")},
      {"wrong signature", Kind::kFile, "", "", "signature does not verify with the signing key", signed_by(nullptr, bad64)},
      {"signed by another key", Kind::kFile, "", "", "signature does not verify", signed_by(&other_key, "")},
      {"signature is a FIFO", Kind::kFile, "", "", "is a FIFO, not a regular file",
       [&] {
         // Called at once for its set-up: the key is installed and the signature's name is free
         // for the FIFO.
         signed_by(nullptr, "")();
         ::mkfifo(SignaturePath().c_str(), 0644);
       }},
      {"key is no key", Kind::kFile, "", "", "signing key: no PEM public key",
       [&] {
         // A good key and signature come first, so the overwritten key file is the only thing
         // wrong.
         signed_by(&key, "")();
         WriteAll(KeyPath(), "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // fs::remove takes away a link itself and not its target, also a FIFO or an empty directory,
    // and a missing name is no error. So each case starts with these four names free.
    for (const std::string& p : {NewPath(), ChecksumPath(), SignaturePath(), KeyPath()}) fs::remove(p);
    WriteAll(outside, agent);
    // 0640 differs from both the download's 0644 and the program's 0750, so a mode set through the
    // link would show.
    fs::permissions(outside, static_cast<fs::perms>(0640));
    switch (c.kind) {
      case Kind::kFile: Download(c.download.empty() ? agent : c.download); break;
      case Kind::kLinkOutside: fs::create_symlink(outside, NewPath()); break;
      case Kind::kLinkZero: fs::create_symlink("/dev/zero", NewPath()); break;
      case Kind::kFifo: ASSERT_EQ(::mkfifo(NewPath().c_str(), 0644), 0); break;
      case Kind::kDirectory: fs::create_directory(NewPath()); break;
    }
    // Comes after the switch because "OWN" hashes the file just placed, and before also, which may
    // replace the checksum. The link, FIFO and directory cases leave md5 empty, so nothing here
    // tries to read them.
    Publish(c.md5 == "OWN" ? MD5Of(NewPath()) : c.md5.empty() ? agent_md5 : c.md5);
    if (c.also) c.also();
    const std::set<std::string> before = BinEntries();
    // Only a regular download is read: /dev/zero has no end, and opening a FIFO would wait for a
    // writer.
    const std::string new_before = c.kind == Kind::kFile ? ReadAll(NewPath()) : "";

    ProcessResult r = RunInstaller();
    // A refusal is no failure of the installer; it exits with 0 and only the output line tells the
    // outcome.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("Not installing " + NewPath() + ": ", 0), 0u) << r.out;
    EXPECT_NE(r.out.find(c.why), std::string::npos) << r.out;
    // The first newline is also the last character. Empty output would satisfy this too, as npos
    // equals size() - 1 for size 0, so the prefix check above is needed beside it.
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line: " << r.out;
    EXPECT_EQ(ReadAll(box_.ProgramPath()), kOldProgram);
    EXPECT_EQ(FileMode(box_.ProgramPath()), 0750u);
    EXPECT_EQ(BinEntries(), before) << "no copy left behind, nothing kept as .old";
    if (c.kind == Kind::kFile) {
      EXPECT_TRUE(ReadAll(NewPath()) == new_before);
      // The download was not made executable in place, not even in the cases that get as far as
      // running -version.
      EXPECT_EQ(FileMode(NewPath()), 0644u);
    }
    EXPECT_TRUE(ReadAll(outside) == agent);
    EXPECT_EQ(FileMode(outside), 0640u);
    EXPECT_FALSE(fs::exists(box_.Host("/opt/tovakagent/etc/.update_record")));
  }
}

// A pass holds the lock for its whole length: nothing is installed until it ends.
TEST_F(InstallerFixture, WaitsForTheRunningPassAndInstallsNothingMeanwhile) {
  Download(ReadAll(TOVAK_AGENT_BINARY));
  Publish(MD5Of(TOVAK_AGENT_BINARY));
  // An flock lock belongs to the open file description, so a child that inherited the descriptor
  // would share the hold. O_CLOEXEC keeps it in this process, and the close below releases it.
  int pass = ::open(box_.Host("/opt/tovakagent/etc/.pass.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(pass, 0);
  ASSERT_EQ(::flock(pass, LOCK_EX), 0);

  // This run takes about three seconds, the time the installer waits for the lock before it gives
  // up.
  ProcessResult r = RunInstaller();
  EXPECT_EQ(r.out, "Not installing " + NewPath() + ": the pass lock " + box_.Host("/opt/tovakagent/etc/.pass.lock") +
                       " is still held after 3.000s; trying again before the next pass\n");
  EXPECT_EQ(ReadAll(box_.ProgramPath()), kOldProgram);
  // The download stays, so the second run can install it with nothing changed but the lock.
  EXPECT_TRUE(fs::exists(NewPath()));

  ::close(pass);  // the pass ends
  r = RunInstaller();
  EXPECT_EQ(r.out.rfind("Installed version ", 0), 0u) << r.out;
}

TEST_F(InstallerFixture, CommandLine) {
  ProcessResult help = RunProcess({TOVAK_INSTALLER_BINARY, "--help"}, box_.env);
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("--after-pass"), std::string::npos);
  // An unknown argument gives status 2, unlike a refused download. The complaint and the usage go
  // to stderr and stdout stays empty.
  ProcessResult bad = RunProcess({TOVAK_INSTALLER_BINARY, "--force"}, box_.env);
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err.rfind("unknown argument: --force\nUsage: tovakagent-update-install", 0), 0u) << bad.err;
}

}  // namespace
}  // namespace tovak::testing
