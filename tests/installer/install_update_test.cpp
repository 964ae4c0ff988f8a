// The update installer run for real in a fresh root: a download is installed
// only when it is a regular file, the published program, signed when a
// signing key is installed, and answers -version; anything else is refused
// in one line and leaves every file exactly as it was found.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/md5.h"
#include "e2e/agent_sandbox.h"
#include "environments.h"
#include "installer_fixture.h"
#include "os/file_md5.h"
#include "support/fake_backend.h"
#include "support/signing_keys.h"
#include "support/temp_dir.h"

namespace tovak::testing {
namespace {

namespace fs = std::filesystem;

// The case with no signing key: the MD5 in the checksum file alone vouches for the download, so
// the success line names neither a release number nor a signature. The run has to switch the
// program, keep the old one, use up the download and record the digest.
TEST_F(InstallerFixture, MatchingDownloadReplacesTheProgramAndKeepsTheOldOne) {
  const std::string agent = ReadAll(TOVAK_AGENT_BINARY);
  Download(agent);
  Publish(MD5Of(TOVAK_AGENT_BINARY));

  ProcessResult r = RunInstaller();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string("Installed version ") + AGENT_SHORT_SHA + " as " + box_.ProgramPath() +
                       " (previous program kept as .old)\n");
  // Program bytes are compared inside EXPECT_TRUE because EXPECT_EQ would print both whole
  // binaries when they differ.
  EXPECT_TRUE(ReadAll(box_.ProgramPath()) == agent);
  // A waiting download has mode 0644 (the refusal test below checks that it keeps it), so the 0750
  // has to be set while installing; without the execute bit the next pass could not start.
  EXPECT_EQ(FileMode(box_.ProgramPath()), 0750u);
  EXPECT_EQ(ReadAll(OldPath()), kOldProgram);
  EXPECT_FALSE(fs::exists(NewPath()));
  // The whole directory listing is compared, so a temporary copy left behind would fail here even
  // under a name this test does not know.
  EXPECT_EQ(BinEntries(), (std::set<std::string>{"tovakagent-updater.bin", "tovakagent-updater.bin.md5",
                                                 "tovakagent-updater.bin.old", "tovakagent-updater.bin.digest"}));
  // The MD5 it checked is recorded with the installed file, so passes need not hash it.
  EXPECT_EQ(nlohmann::json::parse(ReadAll(box_.ProgramPath() + ".digest"))["MD5"], MD5Of(TOVAK_AGENT_BINARY));

  // The installed program runs, and the next run finds nothing to do.
  EXPECT_EQ(box_.Run({"-version"}).status, 0);
  // The first run used up the download, so the second takes the ordinary way out: one line, status
  // 0, program untouched. Having nothing to do is not an error.
  r = RunInstaller();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "No new program to install: " + NewPath() + " is absent\n");
  EXPECT_TRUE(ReadAll(box_.ProgramPath()) == agent);
}

// The same download as in the test above, with a key file added. The key's presence alone makes
// the statement and its signature count, and the success line then names the release number.
TEST_F(InstallerFixture, SignedDownloadIsInstalledWhenAKeyIsInstalled) {
  SigningKey key;
  WriteAll(KeyPath(), key.public_pem());
  Download(ReadAll(TOVAK_AGENT_BINARY));
  Publish(MD5Of(TOVAK_AGENT_BINARY));
  Sign(key, 1);

  ProcessResult r = RunInstaller();
  EXPECT_EQ(r.out, std::string("Installed version ") + AGENT_SHORT_SHA + " as " + box_.ProgramPath() +
                       " (release 1, signature verified, previous program kept as .old)\n");
  EXPECT_TRUE(ReadAll(box_.ProgramPath()) == ReadAll(TOVAK_AGENT_BINARY));
}

// The whole way: releases published with the release tool, served as a plain
// web server serves files, picked up by passes of the real agent and put in
// place by the installer. Older, other-channel and rolled-back releases are
// not even downloaded; a withdrawn one no longer waits.
TEST_F(InstallerFixture, ReleasesPublishedWithTheReleaseToolReachTheMachine) {
  FakeBackend backend;
  // The running agent; each release is the same program with bytes appended.
  InstallTheAgentAgainst(backend);
  const std::string agent = ReadAll(TOVAK_AGENT_BINARY);
  SigningKey key;
  WriteAll(KeyPath(), key.public_pem());
  // Bytes after the end of an ELF image do not stop it from running, so release(2) and release(3)
  // both work and report the same AGENT_SHORT_SHA, yet have different MD5 and SHA-256 sums. That
  // is why the checks below tell releases apart by content or number and not by version.
  auto release = [&](int n) { return agent + "\nrelease " + std::to_string(n) + "\n"; };
  // Runs the real release tool on release(n) and writes the result to the tree `dir`. The tool
  // refuses a number that is not higher than the highest in the same tree and channel, so calls
  // sharing a tree must use rising numbers; an older release needs a tree of its own.
  auto publish = [&](int n, const std::string& channel, const std::string& dir, const SigningKey& signer) {
    WriteAll(backend.dir() + "/build.bin", release(n));
    // The release tool runs the program with -version before it publishes it, so the file has to
    // be executable.
    fs::permissions(backend.dir() + "/build.bin", static_cast<fs::perms>(0755));
    ProcessResult r = RunProcess({"/bin/sh", TOVAK_SOURCE_DIR "/scripts/release.sh", "--test-build", "--key", signer.private_key_path(),
                                  "--channel", channel, "--release", std::to_string(n), backend.dir() + "/build.bin",
                                  backend.dir() + "/" + dir},
                                 {{"PATH", "/usr/bin:/bin"}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Release " + std::to_string(n) + " of channel " + channel), std::string::npos) << r.out;
  };
  // Switches what the channel's fixed URL path shows to another published tree. Files lie in the
  // tree under their full request path, for example
  // updates/linux/tovakagent/beta/tovakagent-updater.bin.
  auto serve = [&](const std::string& dir) {
    backend.SetRoutes(nlohmann::json::array(
        {{{"method", {"HEAD", "GET"}}, {"path_prefix", "/linux/tovakagent/"}, {"dir", dir}}}));
  };
  const std::string program_path = "/linux/tovakagent/beta/tovakagent-updater.bin";
  // Counts requests for the program by path alone, HEAD as well as GET, so an unchanged count
  // means the agent did not even ask for the program's headers.
  auto program_fetches = [&] {
    size_t n = 0;
    for (const auto& request : backend.Requests()) n += request["path"] == program_path ? 1 : 0;
    return n;
  };
  // Runs one pass and expects `message` in the log lines that this pass added: with 40 messages
  // logged before, the search starts at index 40, so an older copy of the same text cannot satisfy
  // it. It also expects no waiting download, so callers must have cleared away any earlier one.
  auto pass_says = [&](const std::string& message) {
    size_t logged = Messages(box_.LogLines()).size();
    size_t fetched = program_fetches();
    EXPECT_EQ(box_.Run({}).status, 0);
    auto all = Messages(box_.LogLines());
    EXPECT_NE(std::find(all.begin() + static_cast<std::ptrdiff_t>(logged), all.end(), message), all.end()) << message;
    EXPECT_EQ(program_fetches(), fetched) << "not downloaded";
    EXPECT_FALSE(fs::exists(NewPath()));
  };

  publish(2, "beta", "updates", key);
  // A copy of the tree as it stands with release 2 current. Later calls publish releases 3, 4 and
  // 5 into "updates", so this copy is what lets the channel go back to release 2 further down.
  fs::copy(backend.dir() + "/updates", backend.dir() + "/release-2", fs::copy_options::recursive);
  serve("updates");
  EXPECT_EQ(box_.Run({}).status, 0);
  ProcessResult r = RunInstaller();
  EXPECT_EQ(r.out, std::string("Installed version ") + AGENT_SHORT_SHA + " as " + box_.ProgramPath() +
                       " (release 2, signature verified, previous program kept as .old)\n");
  EXPECT_TRUE(ReadAll(box_.ProgramPath()) == release(2));
  EXPECT_EQ(box_.Run({}).status, 0);
  EXPECT_FALSE(fs::exists(NewPath())) << "the installed release is current";
  // The three variables systemd gives to ExecStopPost= commands about how the service ended; here,
  // a pass that exited normally with status 0.
  const std::map<std::string, std::string> good_end = {{"SERVICE_RESULT", "success"}, {"EXIT_CODE", "exited"}, {"EXIT_STATUS", "0"}};
  // rfind(text, 0) can match at position 0 and nowhere else, so comparing it with 0 means "starts
  // with". The file uses this form wherever the rest of a line varies or does not matter.
  EXPECT_EQ(RunInstaller(good_end, {"--after-pass"}).out.rfind("Kept ", 0), 0u);

  // Replayed: the channel serves an older release again.
  publish(1, "beta", "older", key);
  serve("older");
  pass_says("Not downloading the published program (MD5 " + base::MD5Hex(release(1)) +
            "): release 1 is not newer than the installed release 2");
  // Another channel's release served on this one.
  publish(3, "quality", "cross", key);
  // The tool files a release under its channel's name. Renaming the directory puts the quality
  // release at the beta URL with statement and signature intact, so the channel named inside the
  // signed statement is what has to give it away.
  fs::rename(backend.dir() + "/cross/linux/tovakagent/quality", backend.dir() + "/cross/linux/tovakagent/beta");
  serve("cross");
  pass_says("Not downloading the published program (MD5 " + base::MD5Hex(release(3)) +
            "): release 3 is for channel \"quality\", not this machine's \"beta\"");

  // Release 3 crashes its first pass: rolled back, and never downloaded again.
  publish(3, "beta", "updates", key);
  serve("updates");
  EXPECT_EQ(box_.Run({}).status, 0);
  EXPECT_EQ(RunInstaller().out.rfind("Installed version " + std::string(AGENT_SHORT_SHA), 0), 0u);
  // The pass after the switch ended with a segmentation fault. The after-pass run reads this from
  // its environment and puts back the program kept as .old, which is release 2.
  r = RunInstaller({{"SERVICE_RESULT", "core-dump"}, {"EXIT_CODE", "dumped"}, {"EXIT_STATUS", "SEGV"}}, {"--after-pass"});
  EXPECT_EQ(r.out.rfind("Rolled back to ", 0), 0u) << r.out;
  EXPECT_TRUE(ReadAll(box_.ProgramPath()) == release(2));
  pass_says("Not downloading the published program (MD5 " + base::MD5Hex(release(3)) +
            "): it was rolled back on this machine");

  // Release 4 is downloaded, then withdrawn before it is installed: the
  // channel serves release 2's files again, and nothing waits any more.
  publish(4, "beta", "updates", key);
  EXPECT_EQ(box_.Run({}).status, 0);
  // Fatal if missing: the withdrawal steps below mean something only while a download is really
  // waiting.
  ASSERT_TRUE(fs::exists(NewPath()));
  auto summary = [&] { return nlohmann::json::parse(ReadAll(box_.Host("/opt/tovakagent/etc/last_pass.json"))); };
  EXPECT_EQ(summary()["update"]["pending"], true);
  // The published checksum is now the installed program's again. Release 4's file still lies
  // there, but the pass no longer reports it as pending, and the installer goes by the checksum
  // and finds nothing to install.
  serve("release-2");
  EXPECT_EQ(box_.Run({}).status, 0);
  EXPECT_EQ(summary()["update"], nlohmann::json({{"pending", false}, {"refused", ""}, {"waiting", ""}}));
  r = RunInstaller();
  EXPECT_EQ(r.out.rfind("Nothing to install: the published program (MD5 " + base::MD5Hex(release(2)), 0), 0u) << r.out;
  EXPECT_TRUE(ReadAll(box_.ProgramPath()) == release(2));

  // A release signed with another key is not even downloaded: the signature
  // is checked before any byte of the program is fetched.
  fs::remove(NewPath());
  SigningKey other;
  // Release 5 has a newer number, the right channel and a statement that fits its bytes, so the
  // signing key is the single reason left to refuse it.
  publish(5, "beta", "updates", other);
  serve("updates");
  pass_says("Not downloading the published program (MD5 " + base::MD5Hex(release(5)) +
            "): signature does not verify with the signing key");
  // The whole object is compared, so a stale "pending" or "waiting" value from an earlier pass
  // would fail the test as well as a wrong reason.
  EXPECT_EQ(summary()["update"], nlohmann::json({{"pending", false},
                                                 {"refused", "signature does not verify with the signing key"},
                                                 {"waiting", ""}}));
  r = RunInstaller();
  EXPECT_EQ(r.out, "No new program to install: " + NewPath() + " is absent\n");
  EXPECT_TRUE(ReadAll(box_.ProgramPath()) == release(2));
}

// A compressed copy broken on the endpoint: fetched twice (corruption on the
// way would have healed), then the passes download the program itself and
// the installer puts it in place; the installer keeps the copy's refusal.
TEST_F(InstallerFixture, ABrokenCompressedCopyCostsTwoDownloadsThenTheProgramItselfIsInstalled) {
  FakeBackend backend;
  InstallTheAgentAgainst(backend);
  const std::string release = ReadAll(TOVAK_AGENT_BINARY) + "\nrelease 2\n";
  SigningKey key;
  WriteAll(KeyPath(), key.public_pem());
  WriteAll(backend.dir() + "/build.bin", release);
  fs::permissions(backend.dir() + "/build.bin", static_cast<fs::perms>(0755));
  ProcessResult made = RunProcess({"/bin/sh", TOVAK_SOURCE_DIR "/scripts/release.sh", "--test-build", "--key",
                                   key.private_key_path(), "--channel", "beta", "--release", "2",
                                   backend.dir() + "/build.bin", backend.dir() + "/updates"},
                                  {{"PATH", "/usr/bin:/bin"}});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string base = "/linux/tovakagent/beta/tovakagent-updater.bin";
  const std::string gz_file = backend.dir() + "/updates" + base + ".gz";
  std::string gz = ReadAll(gz_file);
  // Taken before the damage below: the signed statement names the intact copy's hash, and the
  // refusal is recorded under that hash, not under the hash of the bytes received.
  const std::string stated_sha = base::SHA256Hex(gz);
  ASSERT_GT(gz.size(), 1000u);
  // XOR with a non-zero value always changes the byte, and the length stays the one the statement
  // gives, so the damage shows in the content alone. With more than 1000 bytes the middle lies at
  // index 500 or later, well past the gzip header.
  gz[gz.size() / 2] = static_cast<char>(gz[gz.size() / 2] ^ 0x55);
  WriteAll(gz_file, gz);
  ServePublishedReleases(backend);
  // Counts GET requests only, because a HEAD transfers no content and so is no download.
  auto gets = [&](const std::string& path) {
    size_t n = 0;
    for (const auto& request : backend.Requests()) n += request["path"] == path && request["method"] == "GET" ? 1 : 0;
    return n;
  };

  // The counter runs over the whole test, so pass 1 expects 1 request for the copy and pass 2
  // expects 2. After each of them nothing waits, because a copy that fails its check never becomes
  // the download the installer looks at.
  for (int pass = 1; pass <= 2; ++pass) {
    SCOPED_TRACE("pass " + std::to_string(pass));
    EXPECT_EQ(box_.Run({}).status, 0);
    EXPECT_EQ(gets(base + ".gz"), static_cast<size_t>(pass));
    EXPECT_FALSE(fs::exists(NewPath()));
    EXPECT_EQ(RunInstaller().out, "No new program to install: " + NewPath() + " is absent\n");
  }
  // During the first two passes the agent did not fall back to the uncompressed program; it does
  // so on the third, once the copy is held back.
  EXPECT_EQ(gets(base), 0u);
  EXPECT_EQ(box_.Run({}).status, 0);
  EXPECT_EQ(gets(base + ".gz"), 2u) << "held back for an hour";
  EXPECT_EQ(gets(base), 1u) << "the program itself instead";
  bool warned = false;
  for (const auto& line : box_.LogLines()) {
    const std::string msg = line["msg"];
    // The message holds a hash and a full reason, so its fixed start and its count are matched
    // instead of the whole text. The last matching line decides the value of `warned`.
    if (msg.rfind("Not downloading the compressed copy (SHA-256 ", 0) == 0 &&
        msg.find("its download was refused 2 times (the compressed copy: ") != std::string::npos) {
      warned = line["level"] == "warning";
    }
  }
  EXPECT_TRUE(warned);
  ProcessResult r = RunInstaller();
  EXPECT_EQ(r.out, std::string("Installed version ") + AGENT_SHORT_SHA + " as " + box_.ProgramPath() +
                       " (release 2, signature verified, previous program kept as .old)\n");
  EXPECT_TRUE(ReadAll(box_.ProgramPath()) == release);
  auto record = nlohmann::json::parse(ReadAll(RecordPath()));
  // Installing the program does not clear what was learned about the copy: its two failed
  // downloads stay as one entry with a count of 2. "Refused" stays empty, so nothing is held
  // against the release itself.
  ASSERT_EQ(record["Refusals"].size(), 1u) << record;
  EXPECT_EQ(record["Refusals"][0]["GzipSHA256"], stated_sha);
  EXPECT_EQ(record["Refusals"][0]["Count"], 2);
  EXPECT_EQ(record["Refused"], nlohmann::json::array());
}

// A staged rollout: a machine outside the share waits without downloading;
// the same program and release number re-signed with a wider share reaches
// it, and the installer takes that statement like any other.
TEST_F(InstallerFixture, ARolloutShareWidensWithAReSignedStatementOfTheSameRelease) {
  FakeBackend backend;
  InstallTheAgentAgainst(backend);
  SigningKey key;
  WriteAll(KeyPath(), key.public_pem());
  const std::string program = ReadAll(TOVAK_AGENT_BINARY) + "\nrelease 7\n";
  const std::string channel = backend.dir() + "/updates/linux/tovakagent/beta/";
  // The files are laid out by hand because the release tool would not take number 7 twice in one
  // tree. No compressed copy is published and the statement names none, so the pass has to fetch
  // the program itself.
  fs::create_directories(channel);
  WriteAll(channel + "tovakagent-updater.bin", program);
  WriteAll(channel + "tovakagent-updater.bin.md5", R"({"MD5":")" + base::MD5Hex(program) + "\"}");
  // m-1's bucket for release 7 is 97 (release_statement_test pins it).
  auto sign = [&](int rollout) {
    WriteAll(channel + "tovakagent-updater.bin.release", R"({"Channel":"beta","Release":7,"SHA256":")" +
                                                             base::SHA256Hex(program) + R"(","Rollout":)" +
                                                             std::to_string(rollout) + "}\n");
    WriteAll(channel + "tovakagent-updater.bin.sig", key.SignatureFileFor(channel + "tovakagent-updater.bin.release"));
  };
  ServePublishedReleases(backend);
  auto summary = [&] { return nlohmann::json::parse(ReadAll(box_.Host("/opt/tovakagent/etc/last_pass.json"))); };
  const std::string waits = "release 7 is rolled out to 97% of the channel's machines, not yet to this one";

  // Just too narrow: a share of N percent takes in buckets 0 to N - 1, and bucket 97 is not below
  // 97, so this machine has to wait.
  sign(97);
  EXPECT_EQ(box_.Run({}).status, 0);
  EXPECT_FALSE(fs::exists(NewPath()));
  // No request of any method went to the program's path: the wait is decided from the small
  // statement file before the program is asked for.
  for (const auto& request : backend.Requests()) EXPECT_NE(request["path"], "/linux/tovakagent/beta/tovakagent-updater.bin");
  auto messages = Messages(box_.LogLines());
  EXPECT_NE(std::find(messages.begin(), messages.end(),
                      "Not downloading the published program (MD5 " + base::MD5Hex(program) + "): " + waits),
            messages.end());
  EXPECT_EQ(summary()["update"], nlohmann::json({{"pending", false}, {"refused", ""}, {"waiting", waits}}));
  EXPECT_FALSE(fs::exists(RecordPath())) << "waiting is no refusal: nothing remembered";

  // One percent more is enough, since bucket 97 is below 98. Nothing from the wait may stand in
  // the way, although MD5 and release number are the same as before.
  sign(98);
  EXPECT_EQ(box_.Run({}).status, 0);
  ASSERT_TRUE(fs::exists(NewPath()));
  EXPECT_EQ(summary()["update"], nlohmann::json({{"pending", true}, {"refused", ""}, {"waiting", ""}}));
  ProcessResult r = RunInstaller();
  EXPECT_EQ(r.out, std::string("Installed version ") + AGENT_SHORT_SHA + " as " + box_.ProgramPath() +
                       " (release 7, signature verified, previous program kept as .old)\n");
  EXPECT_TRUE(ReadAll(box_.ProgramPath()) == program);
}

// A program refused for what it is (here: it fails its -version trial) is
// downloaded once; later passes say why in one warning and fetch nothing.
TEST_F(InstallerFixture, AProgramThatFailsItsTrialIsDownloadedOnce) {
  FakeBackend backend;
  InstallTheAgentAgainst(backend);
  // The checksum served below fits these bytes, so the transfer is fine and the fault is the
  // program's own. Fetching it again could not change the result, unlike the damaged download in
  // the next test.
  const std::string failing = "#!/bin/sh\necho broken >&2\nexit 3\n";
  WriteAll(backend.dir() + "/served.bin", failing);
  const std::string base = "/linux/tovakagent/beta/tovakagent-updater.bin";
  backend.SetRoutes(nlohmann::json::array(
      {{{"method", {"HEAD", "GET"}}, {"path", base + ".md5"}, {"body_json", {{"MD5", base::MD5Hex(failing)}}}},
       {{"method", {"HEAD", "GET"}}, {"path", base}, {"body_file", "served.bin"}}}));
  auto fetches = [&] {
    size_t n = 0;
    for (const auto& request : backend.Requests()) n += request["path"] == base && request["method"] == "GET" ? 1 : 0;
    return n;
  };
  EXPECT_EQ(box_.Run({}).status, 0);
  EXPECT_EQ(RunInstaller().out, "Not installing " + NewPath() + ": -version failed: exit status 3\n");
  // Three more passes, each followed by an installer run, must fetch nothing: the refusal has to
  // outlast the runs in between. The installer's output is not looked at here.
  for (int pass = 0; pass < 3; ++pass) {
    EXPECT_EQ(box_.Run({}).status, 0);
    RunInstaller();
  }
  EXPECT_EQ(fetches(), 1u);
  size_t warnings = 0;
  // The && of the two comparisons yields 0 or 1, which is added up. The first pass downloaded the
  // program instead of warning, so four passes give three warnings.
  for (const auto& line : box_.LogLines()) {
    warnings += line["msg"] == "Not downloading the published program (MD5 " + base::MD5Hex(failing) +
                                   "): -version failed: exit status 3" &&
                line["level"] == "warning";
  }
  EXPECT_EQ(warnings, 3u);
  auto summary = nlohmann::json::parse(ReadAll(box_.Host("/opt/tovakagent/etc/last_pass.json")));
  EXPECT_EQ(summary["update"], nlohmann::json({{"pending", false}, {"refused", "-version failed: exit status 3"},
                                               {"waiting", ""}}));
  EXPECT_TRUE(ReadAll(box_.ProgramPath()) == ReadAll(TOVAK_AGENT_BINARY));
}

// A channel serving bytes that never match its checksum costs a machine a
// few downloads with growing gaps (a download damaged here heals at the next
// pass), then none until the channel publishes another program.
TEST_F(InstallerFixture, BytesThatNeverMatchCostAFewDownloadsNotOnePerPass) {
  FakeBackend backend;
  InstallTheAgentAgainst(backend);
  const std::string agent = ReadAll(TOVAK_AGENT_BINARY);
  const std::string good = agent + "\nrelease 2\n";
  WriteAll(backend.dir() + "/served.bin", agent + "\nrelease 2, damaged on the way\n");
  const std::string base = "/linux/tovakagent/beta/tovakagent-updater.bin";
  // Changes the published checksum and nothing else; the same served.bin is sent as the program
  // whatever the checksum says.
  auto publish = [&](const std::string& md5) {
    backend.SetRoutes(nlohmann::json::array(
        {{{"method", {"HEAD", "GET"}}, {"path", base + ".md5"}, {"body_json", {{"MD5", md5}}}},
         {{"method", {"HEAD", "GET"}}, {"path", base}, {"body_file", "served.bin"}}}));
  };
  publish(base::MD5Hex(good));
  auto fetches = [&] {
    size_t n = 0;
    for (const auto& request : backend.Requests()) n += request["path"] == base && request["method"] == "GET" ? 1 : 0;
    return n;
  };
  // Moves the last refusal back in time, as if the gap had passed.
  auto age_refusal = [&](int64_t seconds) {
    auto record = nlohmann::json::parse(ReadAll(RecordPath()));
    record["Refusals"].back()["At"] = record["Refusals"].back()["At"].get<int64_t>() - seconds;
    WriteAll(RecordPath(), record.dump());
  };
  auto summary = [&] { return nlohmann::json::parse(ReadAll(box_.Host("/opt/tovakagent/etc/last_pass.json"))); };
  // One pass, then the installer; the downloads the pass made.
  auto pass_and_install = [&] {
    size_t before = fetches();
    EXPECT_EQ(box_.Run({}).status, 0);
    ProcessResult r = RunInstaller();
    if (fetches() > before) {
      EXPECT_NE(r.out.find("differs from the published " + base::MD5Hex(good)), std::string::npos) << r.out;
    } else {
      EXPECT_NE(r.out.find("was refused before: its download was refused "), std::string::npos) << r.out;
    }
    return fetches() - before;
  };

  // The first two downloads come in consecutive passes, with no gap, and the third pass holds
  // back. The steps below age the record to open the next gaps, giving 1 + 1 + 0, then 1 + 0 after
  // an hour, 1 after six more hours and 0 after a month.
  EXPECT_EQ(pass_and_install(), 1u);
  EXPECT_EQ(pass_and_install(), 1u) << "fetched again at once: it may have been cut short here";
  EXPECT_EQ(pass_and_install(), 0u) << "then not within the hour";
  EXPECT_EQ(summary()["update"]["pending"], false);
  EXPECT_NE(summary()["update"]["refused"].get<std::string>().find("its download was refused 2 times ("),
            std::string::npos) << summary();
  age_refusal(3600);
  EXPECT_EQ(pass_and_install(), 1u);
  EXPECT_EQ(pass_and_install(), 0u);
  // An hour was enough before the third download. The pass just above fetched nothing, and with
  // the refusal made 6 * 3600 = 21600 seconds older the fourth and last download is made.
  age_refusal(6 * 3600);
  EXPECT_EQ(pass_and_install(), 1u);
  // Thirty days, far longer than the gaps before, so the 0 that follows shows a final stop for
  // this checksum and not just a longer wait.
  age_refusal(30 * 86400);
  EXPECT_EQ(pass_and_install(), 0u) << "four downloads in all";
  const std::string held = "not fetched again while the channel publishes it";
  EXPECT_NE(summary()["update"]["refused"].get<std::string>().find(held), std::string::npos) << summary();
  bool warned = false;
  for (const auto& line : box_.LogLines()) {
    const std::string msg = line["msg"];
    if (msg.find(held) != std::string::npos) warned = line["level"] == "warning";
  }
  EXPECT_TRUE(warned);

  // The channel publishes the program it serves: judged afresh, and installed.
  publish(base::MD5Hex(ReadAll(backend.dir() + "/served.bin")));
  EXPECT_EQ(box_.Run({}).status, 0);
  ProcessResult r = RunInstaller();
  EXPECT_EQ(r.out.rfind("Installed version ", 0), 0u) << r.out;
  // Four downloads refused under the old checksum and one installed under the new.
  EXPECT_EQ(fetches(), 5u);
}

// The release tool refuses what no machine would install, and writes nothing then.
TEST(ReleaseTool, RefusesUnsignedUnknownAndNotNewerReleases) {
  TempDir dir;
  SigningKey key;
  WriteAll(dir.Join("agent.bin"), ReadAll(TOVAK_AGENT_BINARY));
  // This script would pass a check that only looks for the version line, so its refusal shows that
  // the file format is checked too.
  WriteAll(dir.Join("script.bin"), "#!/bin/sh\necho 'Current TovakAgent Updater Version: 9'\n");
  // The literal is split after \x7f because a hex escape takes in all hex digits that follow, and
  // the E of ELF is one. The byte after ELF is the class, and 1 means 32-bit; zeros pad the file
  // so that it is longer than its header.
  WriteAll(dir.Join("elf32.bin"), std::string("\x7f" "ELF\x01\x01\x01", 7) + std::string(200, '\0'));
  // x86-64 programs that are no agent: they print no version line for -version.
  WriteAll(dir.Join("installer.bin"), ReadAll(TOVAK_INSTALLER_BINARY));
  WriteAll(dir.Join("true.bin"), ReadAll("/bin/true"));
  // With the execute bit set, installer.bin and true.bin can really be run, so they are refused
  // for the version line they do not print and not because they fail to start.
  for (const char* name : {"agent.bin", "installer.bin", "true.bin"}) {
    fs::permissions(dir.Join(name), static_cast<fs::perms>(0755));
  }
  // The test build needs shared libraries: only --test-build lets it through.
  auto tool = [&](std::vector<std::string> args, bool test_build = true) {
    std::vector<std::string> argv{"/bin/sh", TOVAK_SOURCE_DIR "/scripts/release.sh"};
    if (test_build) argv.push_back("--test-build");
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProcess(argv, {{"PATH", "/usr/bin:/bin"}});
  };
  const std::string out = dir.Join("out");
  const std::string channel = out + "/linux/tovakagent/beta";
  // A good release comes first: the cases below need an existing release 3 to be too low or too
  // far above, and a published channel that must stay as it is.
  ProcessResult r = tool({"--key", key.private_key_path(), "--channel", "beta", "--release", "3", dir.Join("agent.bin"), out});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string gz = ReadAll(channel + "/tovakagent-updater.bin.gz");
  // The files are compared as text, so the order of the fields and the final newline count too:
  // the statement ends in a newline, the checksum file does not. No "Rollout" field appears, as
  // none was asked for.
  EXPECT_EQ(ReadAll(channel + "/tovakagent-updater.bin.md5"),
            R"({"FileName":"tovakagent-updater.bin","MD5":")" + os::HashFileMD5(TOVAK_AGENT_BINARY).value + "\"}");
  EXPECT_EQ(ReadAll(channel + "/tovakagent-updater.bin.release"),
            R"({"Channel":"beta","Release":3,"SHA256":")" + base::SHA256Hex(ReadAll(TOVAK_AGENT_BINARY)) +
                R"(","GzipSize":)" + std::to_string(gz.size()) + R"(,"GzipSHA256":")" + base::SHA256Hex(gz) + "\"}\n");
  EXPECT_EQ(ReadAll(channel + "/tovakagent-updater.bin.sig"), key.SignatureFileFor(channel + "/tovakagent-updater.bin.release"));
  const std::string published = ReadAll(channel + "/tovakagent-updater.bin.release");

  const std::vector<std::string> signed_by = {"--key", key.private_key_path(), "--channel", "beta"};
  // Puts the valid key and channel in front of a case's own arguments, so that the case differs
  // from a good call in what it adds.
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> args = signed_by;
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  // `why` is a piece of the expected error text, not all of it. `test_build` is false in a single
  // case: the same agent.bin that was published as release 3 with the flag is refused without it.
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string why;
    bool test_build = true;
  } cases[] = {
      {"no key", {"--channel", "beta", "--release", "4", dir.Join("agent.bin"), out}, "no signing key given"},
      {"a public key", {"--key", dir.Join("public.pem"), "--channel", "beta", "--release", "4", dir.Join("agent.bin"), out},
       "is not an Ed25519 private key"},
      {"a script", with({"--release", "4", dir.Join("script.bin"), out}), "script.bin is not an x86-64 ELF executable"},
      {"32-bit ELF", with({"--release", "4", dir.Join("elf32.bin"), out}), "is not an x86-64 ELF executable"},
      {"a build that needs shared libraries", with({"--release", "4", dir.Join("agent.bin"), out}),
       "agent.bin is not a self-contained agent: it has a program interpreter (", false},
      {"the update installer", with({"--release", "4", dir.Join("installer.bin"), out}),
       "installer.bin printed no agent version line for -version on this machine"},
      {"another program", with({"--release", "4", dir.Join("true.bin"), out}),
       "true.bin printed no agent version line for -version on this machine"},
      {"same number", with({"--release", "3", dir.Join("agent.bin"), out}),
       "release 3 is not higher than release 3 of channel beta in " + out + "/releases/beta/3"},
      {"a jump of more than 1000", with({"--release", "1004", dir.Join("agent.bin"), out}),
       "release 1004 is more than 1000 above the highest release 3 of channel beta"},
      {"unknown channel", {"--key", key.private_key_path(), "--channel", "alpha", "--release", "4", dir.Join("agent.bin"), out},
       "unknown channel \"alpha\""},
      {"no number", with({"--release", "x", dir.Join("agent.bin"), out}), "the release number must be a whole number from 1"},
      {"rollout 0", with({"--release", "4", "--rollout", "0", dir.Join("agent.bin"), out}),
       "the rollout must be a whole percentage from 1 to 100: \"0\""},
      {"rollout 101", with({"--release", "4", "--rollout", "101", dir.Join("agent.bin"), out}),
       "the rollout must be a whole percentage from 1 to 100: \"101\""},
      {"put back a release never kept", {"--put-back", "2", "--channel", "beta", out},
       "no release 2 of channel beta kept in " + out + "/releases/beta"},
  };
  // The "a public key" case holds only this file's path, so it is enough to write the file before
  // the loop runs.
  WriteAll(dir.Join("public.pem"), key.public_pem());
  // Refused calls write nothing, so release 3 stays the highest throughout and number 4 is right
  // wherever the number is not the point. For the jump, 1004 - 3 = 1001 is one more than the 1000
  // allowed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    r = tool(c.args, c.test_build);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.why), std::string::npos) << r.err;
    EXPECT_EQ(ReadAll(channel + "/tovakagent-updater.bin.release"), published);
  }
  // The statement was compared after each case; the two listings also catch stray files, such as a
  // half-written program or a kept release 4.
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(channel)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"tovakagent-updater.bin", "tovakagent-updater.bin.gz", "tovakagent-updater.bin.md5",
                                          "tovakagent-updater.bin.release", "tovakagent-updater.bin.sig"}));
  names.clear();
  for (const auto& e : fs::directory_iterator(out + "/releases/beta")) names.insert(e.path().filename().string());
  EXPECT_EQ(names, std::set<std::string>{"3"}) << "only the release written is kept";
}

// What a download and its checksum can be, each refused in one line with
// nothing changed: not the program, not the download, no file outside bin/.
TEST_F(InstallerFixture, BadDownloadsAreRefusedAndNothingChanges) {
  const std::string agent = ReadAll(TOVAK_AGENT_BINARY);
  const std::string agent_md5 = MD5Of(TOVAK_AGENT_BINARY);
  SigningKey key, other_key;
  // A file elsewhere with the published content: a link to it must not be followed.
  const std::string outside = box_.Host("/srv/elsewhere.bin");
  fs::create_directories(fs::path(outside).parent_path());
  std::string upper_md5 = agent_md5;
  for (char& ch : upper_md5) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));

  enum class Kind { kFile, kLinkOutside, kLinkZero, kFifo, kDirectory };
  struct Case {
    std::string name;
    Kind kind = Kind::kFile;
    std::string download = "";  // content of a regular download; empty: the agent program
    std::string md5 = "";       // published MD5; "OWN": the download's own; empty: the agent's
    std::string why;
    std::function<void()> also = nullptr;  // more set-up (checksum, key, signature)
  };
  const std::string failing = "#!/bin/sh\necho broken >&2\nexit 3\n";
  const std::string silent = "#!/bin/sh\necho hello\n";
  // The empty trap makes bash ignore SIGTERM, and the sleep it starts inherits that, so a polite
  // stop does not end this program. The installer must still finish with its one line and not wait
  // for it for ever.
  const std::string deaf = "#!/bin/bash\ntrap '' TERM\nwhile :; do sleep 1; done\n";
  // Returns a step that replaces the good checksum file. For kFile it only removes the file and
  // puts nothing in its place, which makes the "no checksum file" case.
  auto checksum_is = [&](Kind kind) {
    return [this, kind, outside] {
      fs::remove(ChecksumPath());
      if (kind == Kind::kFifo) ::mkfifo(ChecksumPath().c_str(), 0644);
      if (kind == Kind::kLinkOutside) fs::create_symlink(outside, ChecksumPath());
    };
  };
  // Returns a step that installs the key, lays down a complete valid signing and then takes the
  // signature away again. A signer puts that key's signature there, a text puts the raw text
  // there, and nullptr with an empty text leaves the signature missing. The statement stays good,
  // so the signature is the only fault.
  auto signed_by = [&](const SigningKey* signer, const std::string& text) {
    return [this, &key, signer, text] {
      WriteAll(KeyPath(), key.public_pem());
      Sign(key, 1);
      fs::remove(SignaturePath());
      if (signer != nullptr) WriteAll(SignaturePath(), signer->SignatureFileFor(StatementPath()));
      if (!text.empty()) WriteAll(SignaturePath(), text);
    };
  };
  // A statement signed by the key: the release tool's, or any text.
  auto stated = [&](const std::string& channel, int64_t release, const std::string& bytes) {
    return [this, &key, channel, release, bytes] {
      WriteAll(KeyPath(), key.public_pem());
      Sign(key, release, channel, bytes);
    };
  };
  // The text is signed correctly whatever it says, so these cases get past the signature and are
  // refused for what the statement contains.
  auto statement_is = [&](const std::string& text) {
    return [this, &key, text] {
      WriteAll(KeyPath(), key.public_pem());
      WriteAll(StatementPath(), text);
      WriteAll(SignaturePath(), key.SignatureFileFor(StatementPath()));
    };
  };
  // 86 characters of 6 bits are 516 bits, enough for 64 whole bytes, so the length is right and
  // the verification itself has to fail. "AAAA" above the limit of no check gives just 3 bytes and
  // fails on length.
  const std::string bad64 = std::string(86, 'A') + "==\n";  // 64 zero bytes: a wrong signature
  // Fields left empty fall back to the good agent and its MD5, so a case spells out what is wrong
  // with it. "OWN" publishes the download's own MD5: without that the three scripts would be
  // refused for their checksum and never reach the -version trial.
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
      {"no checksum file", Kind::kFile, "", "", "no checksum file from the last pass (it did not reach the channel)",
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
         // The returned step is called at once. It removes the signature, which leaves the path
         // free; mkfifo would fail if a file were still there.
         signed_by(nullptr, "")();
         ::mkfifo(SignaturePath().c_str(), 0644);
       }},
      {"no release statement", Kind::kFile, "", "", "no usable release statement: open " + StatementPath() + ": no such file",
       [&] {
         signed_by(&key, "")();
         fs::remove(StatementPath());
       }},
      {"release statement is a link", Kind::kFile, "", "", "no usable release statement: open " + StatementPath() +
       ": is a symbolic link, not a regular file",
       [&] {
         signed_by(&key, "")();
         fs::remove(StatementPath());
         // The link leads to a readable regular file, so the refusal has to come from the link
         // itself and not from a missing target.
         fs::create_symlink(outside, StatementPath());
       }},
      {"statement changed after signing", Kind::kFile, "", "", "signature does not verify with the signing key",
       [&] {
         signed_by(&key, "")();
         // A trailing space leaves the JSON value the same, but the signature covers the file's
         // bytes, so it no longer verifies.
         WriteAll(StatementPath(), ReadAll(StatementPath()) + " ");
       }},
      {"statement for another channel", Kind::kFile, "", "", "release 1 is for channel \"quality\", not this machine's \"beta\"",
       stated("quality", 1, "")},
      {"statement for other bytes", Kind::kFile, "", "",
       "its SHA-256 " + base::SHA256Hex(agent) + " differs from the release statement's " + base::SHA256Hex("other"),
       stated("beta", 1, "other")},
      {"replayed statement", Kind::kFile, "", "", "release 3 is not newer than the installed release 3",
       [&] {
         stated("beta", 3, "")();
         // The record is made to name the same number as the statement: equal is refused as well
         // as lower, or a release could be replayed over itself.
         WriteAll(RecordPath(), R"({"InstalledRelease":3})");
       }},
      {"statement not JSON", Kind::kFile, "", "", "release statement: ", statement_is("release 7\n")},
      {"statement without a number", Kind::kFile, "", "",
       "release statement: names no release number",
       statement_is(R"({"Channel":"beta","SHA256":")" + base::SHA256Hex(agent) + "\"}")},
      {"key is no key", Kind::kFile, "", "", "signing key: no PEM public key",
       [&] {
         signed_by(&key, "")();
         // The PEM frame is well formed but holds just 3 bytes, so the file looks like a key and
         // still cannot be used as one.
         WriteAll(KeyPath(), "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n");
       }},
  };
  // The refusals the channel's files cause are remembered by the published
  // checksum (the rest, a file missing or unreadable here, leave the record
  // alone): bytes that are not the published ones as damaged (fetched again a
  // few times), a program for what it is, a statement for the record only.
  const std::map<std::string, std::string> remembered = {
      {"truncated", "damaged"},
      {"wrong MD5", "damaged"},
      {"upper-case checksum", "damaged"},
      {"fails -version", "program"},
      {"prints no version", "program"},
      {"ignores the stop of -version", "damaged"},  // a busy machine may be to blame: tried again
      {"statement for other bytes", "program"},
      {"malformed signature", "statement"},
      {"short signature", "statement"},
      {"wrong signature", "statement"},
      {"signed by another key", "statement"},
      {"statement changed after signing", "statement"},
      {"statement for another channel", "statement"},
      {"replayed statement", "statement"},
      {"statement not JSON", "statement"},
      {"statement without a number", "statement"},
      {"key is no key", "statement"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without the files of the one before. A refusal left in the record would
    // change the next reason and count, and a key left behind would make unsigned downloads fail
    // for lack of a signature. fs::remove takes away a link and not its target, and does not mind
    // a missing file.
    for (const std::string& p : {NewPath(), ChecksumPath(), SignaturePath(), StatementPath(), KeyPath(), RecordPath()}) {
      fs::remove(p);
    }
    WriteAll(outside, agent);
    // A mode that differs from the program's 0750 and the download's 0644, so a chmod that went
    // through a link would show up below.
    fs::permissions(outside, static_cast<fs::perms>(0640));
    switch (c.kind) {
      case Kind::kFile: Download(c.download.empty() ? agent : c.download); break;
      case Kind::kLinkOutside: fs::create_symlink(outside, NewPath()); break;
      case Kind::kLinkZero: fs::create_symlink("/dev/zero", NewPath()); break;
      case Kind::kFifo: ASSERT_EQ(::mkfifo(NewPath().c_str(), 0644), 0); break;
      case Kind::kDirectory: fs::create_directory(NewPath()); break;
    }
    // MD5Of runs only for the "OWN" cases, which are all regular files; hashing the link to
    // /dev/zero or the FIFO would never finish.
    const std::string published_md5 = c.md5 == "OWN" ? MD5Of(NewPath()) : c.md5.empty() ? agent_md5 : c.md5;
    Publish(published_md5);
    // Runs after the good checksum is written, so it can replace it, and before the snapshots
    // below, so the files it makes count as found and not as changes.
    if (c.also) c.also();
    const std::set<std::string> before = BinEntries();
    const std::string record_before = fs::exists(RecordPath()) ? ReadAll(RecordPath()) : "(none)";
    // Read for regular downloads only, for the same reason: a FIFO with no writer blocks the
    // reader, and /dev/zero has no end.
    const std::string new_before = c.kind == Kind::kFile ? ReadAll(NewPath()) : "";

    ProcessResult r = RunInstaller();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("Not installing " + NewPath() + ": ", 0), 0u) << r.out;
    EXPECT_NE(r.out.find(c.why), std::string::npos) << r.out;
    // The first newline is the last character, so there is exactly one line. An empty output would
    // also pass this comparison, but the check of the line's start above rules it out.
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line: " << r.out;
    EXPECT_EQ(ReadAll(box_.ProgramPath()), kOldProgram);
    EXPECT_EQ(FileMode(box_.ProgramPath()), 0750u);
    EXPECT_EQ(BinEntries(), before) << "no copy left behind, nothing kept as .old";
    if (c.kind == Kind::kFile) {
      EXPECT_TRUE(ReadAll(NewPath()) == new_before);
      EXPECT_EQ(FileMode(NewPath()), 0644u);
    }
    EXPECT_TRUE(ReadAll(outside) == agent);
    EXPECT_EQ(FileMode(outside), 0640u);
    auto kind = remembered.find(c.name);
    // For a cause that lies on this machine the record must be byte for byte as before, or still
    // missing, for which "(none)" stands.
    if (kind == remembered.end()) {
      EXPECT_EQ(fs::exists(RecordPath()) ? ReadAll(RecordPath()) : "(none)", record_before);
      continue;
    }
    auto record = nlohmann::json::parse(ReadAll(RecordPath()));
    ASSERT_EQ(record["Refusals"].size(), 1u) << record;
    const auto& refusal = record["Refusals"][0];
    // The entry is kept under the MD5 the channel published, not the MD5 of the bytes found: for
    // "truncated" it is the whole agent's. A later pass can look it up before downloading
    // anything.
    EXPECT_EQ(refusal["MD5"], published_md5);
    EXPECT_NE(refusal["Reason"].get<std::string>().find(c.why), std::string::npos) << refusal;
    // The two fields tell the three kinds apart: "damaged" sets Damaged and leaves Statement
    // empty, "statement" fills Statement only, and "program" has neither.
    EXPECT_EQ(refusal["Damaged"], kind->second == "damaged");
    EXPECT_EQ(refusal["Statement"] != "", kind->second == "statement");
    EXPECT_EQ(refusal["Count"], 1);
    // Only the "replayed statement" case starts with a record. Adding a refusal to it must not
    // lose the installed release number 3, since older releases are turned away by that number.
    if (record_before != "(none)") {
      EXPECT_EQ(record["InstalledRelease"], nlohmann::json::parse(record_before)["InstalledRelease"]) << "the rest kept";
    }
  }
}

// A pass holds the lock for its whole length: nothing is installed until it ends.
TEST_F(InstallerFixture, WaitsForTheRunningPassAndInstallsNothingMeanwhile) {
  Download(ReadAll(TOVAK_AGENT_BINARY));
  Publish(MD5Of(TOVAK_AGENT_BINARY));
  // The test plays the running pass by holding the lock itself. A flock lock belongs to the open
  // file, and O_CLOEXEC keeps the installer process from inheriting the descriptor, so closing it
  // here is what releases the lock.
  int pass = ::open(box_.Host("/opt/tovakagent/etc/.pass.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(pass, 0);
  ASSERT_EQ(::flock(pass, LOCK_EX), 0);

  ProcessResult r = RunInstaller();
  EXPECT_EQ(r.out, "Not installing " + NewPath() + ": the pass lock " + box_.Host("/opt/tovakagent/etc/.pass.lock") +
                       " is still held after 3.000s; trying again after the next pass\n");
  EXPECT_EQ(ReadAll(box_.ProgramPath()), kOldProgram);
  EXPECT_TRUE(fs::exists(NewPath()));
  // Without the lock nothing is written, the status files neither.
  EXPECT_FALSE(fs::exists(box_.Host("/opt/tovakagent/etc/last_pass.json")));
  EXPECT_FALSE(fs::exists(box_.Host("/opt/tovakagent/etc/.installer_counters")));

  ::close(pass);  // the pass ends
  // Closing the descriptor dropped the lock. The same download is now installed, so the run that
  // gave up lost nothing and needs no new download.
  r = RunInstaller();
  EXPECT_EQ(r.out.rfind("Installed version ", 0), 0u) << r.out;
}

// A lock file that cannot even be opened is no lock held by a pass: said at
// once, with the reason, and nothing is written.
TEST_F(InstallerFixture, ALockFileThatCannotBeOpenedIsReportedAtOnce) {
  Download(ReadAll(TOVAK_AGENT_BINARY));
  Publish(MD5Of(TOVAK_AGENT_BINARY));
  const std::string lock = box_.Host("/opt/tovakagent/etc/.pass.lock");
  // A directory cannot be opened for writing, not even by root, whereas removing permissions from
  // a file would not stop root.
  fs::create_directory(lock);

  ProcessResult r = RunInstaller();
  EXPECT_EQ(r.out.rfind("Not installing " + NewPath() + ": the pass lock cannot be opened: open " + lock + ": is a directory", 0),
            0u)
      << r.out;
  EXPECT_EQ(r.out.find("still held"), std::string::npos) << r.out;
  // The after-pass run needs the same lock. It still says how the pass ended, but records nothing,
  // because writing without the lock could collide with a pass.
  r = RunInstaller({{"SERVICE_RESULT", "success"}, {"EXIT_CODE", "exited"}, {"EXIT_STATUS", "0"}}, {"--after-pass"});
  EXPECT_EQ(r.out.rfind("Pass ended with exited 0, not recorded: the pass lock cannot be opened: open " + lock, 0), 0u)
      << r.out;
  EXPECT_EQ(ReadAll(box_.ProgramPath()), kOldProgram);
  for (const char* name : {"last_pass.json", ".installer_counters", ".update_record"}) {
    EXPECT_FALSE(fs::exists(box_.Host(std::string("/opt/tovakagent/etc/") + name))) << name;
  }
}

// A signed release number goes in once: the record keeps the highest, and a
// statement naming it again (or an older one) is refused; going back to an
// older program is a new, higher release.
TEST_F(InstallerFixture, AReleaseNumberIsNeverInstalledTwiceNorAnOlderOne) {
  SigningKey key;
  WriteAll(KeyPath(), key.public_pem());
  const std::string agent = ReadAll(TOVAK_AGENT_BINARY);
  Download(agent);
  Publish(MD5Of(TOVAK_AGENT_BINARY));
  Sign(key, 5);
  ProcessResult r = RunInstaller();
  EXPECT_EQ(r.out.rfind(std::string("Installed version ") + AGENT_SHORT_SHA + " as " + box_.ProgramPath() + " (release 5,", 0),
            0u)
      << r.out;
  EXPECT_EQ(base::json::Parse(ReadAll(RecordPath())).value["InstalledRelease"], 5);
  // The pass after the installation ended well, so the after-pass run reports the program as kept
  // before the next steps begin.
  EXPECT_EQ(RunInstaller({{"SERVICE_RESULT", "success"}, {"EXIT_CODE", "exited"}, {"EXIT_STATUS", "0"}}, {"--after-pass"})
                .out.rfind("Kept ", 0),
            0u);

  // Killed after its switch: the download and statement are still there, and are the installed release.
  Download(agent);
  Sign(key, 5);
  r = RunInstaller();
  // Release 5 is not newer than release 5 either, yet the answer is "Nothing to install" and not a
  // refusal: the comparison with the installed program is made before the number is judged.
  EXPECT_EQ(r.out.rfind("Nothing to install: the published program (MD5 " + MD5Of(TOVAK_AGENT_BINARY), 0), 0u) << r.out;
  EXPECT_EQ(ReadAll(OldPath()), kOldProgram);

  // The channel serves the older program again, with its old statement or the newest number.
  Download(kOldProgram);
  Publish(base::MD5Hex(kOldProgram));
  // Number 4 is lower than the installed 5 and number 5 is equal to it; both are refused, and the
  // program stays.
  for (int release : {4, 5}) {
    Sign(key, release);
    r = RunInstaller();
    EXPECT_EQ(r.out, "Not installing " + NewPath() + ": release " + std::to_string(release) +
                         " is not newer than the installed release 5\n");
    EXPECT_TRUE(ReadAll(box_.ProgramPath()) == agent);
  }
  // The same old bytes go in once their statement carries a higher number, so the number decides
  // and not the content, and the two refusals just made do not block the new statement.
  Sign(key, 6);
  r = RunInstaller();
  // The version 1.0-old is the one the old program reports, so a downgrade shows plainly in the
  // line. Now the agent is the previous program and becomes .old.
  EXPECT_EQ(r.out.rfind("Installed version 1.0-old as " + box_.ProgramPath() + " (release 6,", 0), 0u) << r.out;
  EXPECT_EQ(ReadAll(box_.ProgramPath()), kOldProgram);
  EXPECT_TRUE(ReadAll(OldPath()) == agent);
}

// The installed program is never installed again: not after a run killed
// between its switch and the removal of the download (which would make .old
// the new program), and not when the channel withdrew a release (the
// checksum is the installed program's again while the withdrawn download waits).
TEST_F(InstallerFixture, NeverInstallsTheProgramAlreadyInstalled) {
  const std::string agent = ReadAll(TOVAK_AGENT_BINARY);
  const std::string agent_md5 = MD5Of(TOVAK_AGENT_BINARY);
  Download(agent);
  Publish(agent_md5);
  ASSERT_EQ(RunInstaller().out.rfind("Installed version ", 0), 0u);
  const std::string nothing = "Nothing to install: the published program (MD5 " + agent_md5 + ") is the installed one; " +
                              NewPath() + " is left as it is\n";

  Download(agent);  // killed before the download was removed
  ProcessResult r = RunInstaller();
  EXPECT_EQ(r.out, nothing);
  EXPECT_EQ(ReadAll(OldPath()), kOldProgram) << ".old is still the previous program";
  EXPECT_TRUE(ReadAll(box_.ProgramPath()) == agent);

  // This script prints a proper version line and could pass the trial, so what keeps it out is the
  // checksum file, which still names the installed agent.
  const std::string withdrawn = "#!/bin/sh\necho 'Current TovakAgent Updater Version: withdrawn'\n";
  Download(withdrawn);
  r = RunInstaller();
  EXPECT_EQ(r.out, nothing);
  EXPECT_EQ(ReadAll(NewPath()), withdrawn);
  EXPECT_EQ(ReadAll(OldPath()), kOldProgram);
  // No agent pass runs in this test, so the summary comes from the installer: it too must report
  // that nothing is pending or refused, although a file still waits.
  auto summary = nlohmann::json::parse(ReadAll(box_.Host("/opt/tovakagent/etc/last_pass.json")));
  EXPECT_EQ(summary["update"]["pending"], false) << summary;
  EXPECT_EQ(summary["update"]["refused"], "") << summary;
}

// An installed program that cannot be hashed could not be brought back, so
// nothing is installed over it.
TEST_F(InstallerFixture, AnInstalledProgramThatCannotBeKeptIsNotReplaced) {
  fs::remove(box_.ProgramPath());
  // A FIFO exists and has a mode like a program, but opening it to read would block with no
  // writer, so the installer has to look at the file type first.
  ASSERT_EQ(::mkfifo(box_.ProgramPath().c_str(), 0750), 0);
  Download(ReadAll(TOVAK_AGENT_BINARY));
  Publish(MD5Of(TOVAK_AGENT_BINARY));

  ProcessResult r = RunInstaller();
  EXPECT_EQ(r.out, "Not installing " + NewPath() + ": the installed program cannot be kept for a rollback: open " +
                       box_.ProgramPath() + ": is a FIFO, not a regular file\n");
  EXPECT_TRUE(fs::is_fifo(box_.ProgramPath()));
  EXPECT_FALSE(fs::exists(OldPath()));
  EXPECT_TRUE(fs::exists(NewPath()));
  // The cause lies on this machine and not in the published program, so no refusal is remembered
  // and the download stays for a later run.
  EXPECT_FALSE(fs::exists(RecordPath()));
}

// Help that was asked for goes to standard output with status 0. After a wrong argument the usage
// goes to standard error with status 2 and standard output stays empty, so it cannot be taken for
// a result line.
TEST_F(InstallerFixture, CommandLine) {
  ProcessResult help = RunProcess({TOVAK_INSTALLER_BINARY, "--help"}, box_.env);
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("--after-pass"), std::string::npos);
  ProcessResult bad = RunProcess({TOVAK_INSTALLER_BINARY, "--force"}, box_.env);
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err.rfind("unknown argument: --force\nUsage: tovakagent-update-install", 0), 0u) << bad.err;
}

// The package's post-install records the installed program's MD5; without a program nothing is recorded.
TEST_F(InstallerFixture, RecordsTheInstalledProgramsMD5OnRequest) {
  const std::string digest = box_.ProgramPath() + ".digest";
  ProcessResult r = RunProcess({TOVAK_INSTALLER_BINARY, "--record-program-md5"}, box_.env);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Recorded MD5 " + base::MD5Hex(kOldProgram) + " of " + box_.ProgramPath() + " in " + digest + "\n");
  EXPECT_EQ(nlohmann::json::parse(ReadAll(digest))["MD5"], base::MD5Hex(kOldProgram));

  fs::remove(box_.ProgramPath());
  // The digest from the first run has to go too, or the last check could not tell an old record
  // from a new one.
  fs::remove(digest);
  r = RunProcess({TOVAK_INSTALLER_BINARY, "--record-program-md5"}, box_.env);
  // A missing program is reported in words but still ends with status 0, so it does not make the
  // package's post-install step fail.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("MD5 of the installed program not recorded: open " + box_.ProgramPath() + ": ", 0), 0u) << r.out;
  EXPECT_FALSE(fs::exists(digest));

  // The modes cannot be combined: naming two is a usage error with status 2, the same as for an
  // unknown argument.
  r = RunProcess({TOVAK_INSTALLER_BINARY, "--record-program-md5", "--after-pass"}, box_.env);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err.rfind("--after-pass, --before-pass and --record-program-md5 exclude each other\n", 0), 0u) << r.err;
}

}  // namespace
}  // namespace tovak::testing
