// Crash loop over installs: releases installed and rolled back by the real
// installer, each run killed with SIGKILL at a random moment. After every kill
// the program is a whole, executable release (the old or the new one), never
// missing or partial; the record stays readable; no temporary file piles up;
// and a run left alone still installs. TOVAK_CRASH_LOOP_INSTALLS sets the
// number of releases (20 by default; scripts/crash_loop.sh runs 300).
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "base/json.h"
#include "installer_fixture.h"
#include "support/signing_keys.h"

namespace tovak::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A release: a script that answers -version, padded so that copying it takes a while.
std::string Release(int n) {
  return "#!/bin/sh\necho 'Current TovakAgent Updater Version: " + std::to_string(n) + "'\nexit 0\n#" +
         std::string(2 << 20, 'x') + "\n";
}

class InstallCrashLoop : public InstallerFixture {};

TEST_F(InstallCrashLoop, EveryKillLeavesAWholeProgramAndNoPileOfFiles) {
  int releases = 20;
  if (const char* n = std::getenv("TOVAK_CRASH_LOOP_INSTALLS")) releases = std::max(1, std::atoi(n));
  SigningKey key;
  WriteAll(KeyPath(), key.public_pem());
  std::set<std::string> whole = {kOldProgram};
  std::map<std::string, int> order = {{kOldProgram, 0}};  // a release's place in the sequence
  const std::map<std::string, std::string> crashed = {
      {"SERVICE_RESULT", "core-dump"}, {"EXIT_CODE", "dumped"}, {"EXIT_STATUS", "SEGV"}};
  auto offer = [&](int n) {
    Download(Release(n));
    Publish(MD5Of(NewPath()));
    Sign(key, n);
    whole.insert(Release(n));
    order[Release(n)] = n;
  };
  auto env_with = [&](const std::map<std::string, std::string>& extra) {
    auto env = box_.env;
    env.insert(extra.begin(), extra.end());
    return env;
  };
  std::vector<std::string> faults;
  bool killed = false;  // whether the run checked was killed
  auto content = [](const std::string& path) { return fs::exists(path) ? ReadAll(path) : std::string("(none)"); };
  // What the program and .old were before the run being checked.
  std::string program_before, old_before;
  bool waiting_before = false;  // a download whose install was killed
  auto before = [&] {
    program_before = content(box_.ProgramPath());
    old_before = content(OldPath());
    waiting_before = fs::exists(NewPath());
  };
  auto check = [&](int n, const std::string& step) {
    auto note = [&](const std::string& what) { faults.push_back("release " + std::to_string(n) + " " + step + ": " + what); };
    if (!fs::exists(box_.ProgramPath())) return note("program missing");
    const std::string program = ReadAll(box_.ProgramPath()), old = content(OldPath());
    if (!whole.contains(program)) note("program not a whole release");
    if ((FileMode(box_.ProgramPath()) & 0100) == 0) note("program not executable");
    if (old != "(none)" && !whole.contains(old)) note(".old not a whole release");
    if (fs::exists(RecordPath()) && base::json::Parse(ReadAll(RecordPath())).error) note("record unreadable");
    // .old is the previous distinct release: an install keeps an earlier
    // release (the one it replaced, or the last proven one when that had not
    // finished its first pass), a rollback takes .old back; a run that changed
    // no program left .old as it was, or (killed while keeping it) the program itself.
    if (step == "install" && program != program_before && (old == "(none)" || order[old] >= order[program])) {
      note(".old is not an earlier release");
    }
    // After its verdict the run installs a download still waiting: the
    // program it found (or took back) is then kept as .old, or .old stays.
    if (step == "rollback" && program != program_before) {
      const bool restored = program == old_before && (old == "(none)" || old == program);
      const bool then_installed =
          waiting_before && program == Release(n) && (old == old_before || old == program_before);
      if (!restored && !then_installed) note("the rollback did not restore .old");
    }
    if (program == program_before && old != old_before && old != program) note(".old changed without an install");
    // Only a run killed while keeping .old makes it the program itself.
    if (!killed && old == program && old_before != program_before) note(".old became the installed program");
  };

  // One whole install first: how long it takes sets the range of kill moments.
  offer(1);
  before();
  auto start = std::chrono::steady_clock::now();
  RunKilledAfter({TOVAK_INSTALLER_BINARY}, box_.env, 120s, &killed);
  auto span = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  check(1, "install");
  ASSERT_EQ(ReadAll(box_.ProgramPath()), Release(1));

  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<long> moment(0, span.count() * 11 / 10);
  int kills = 0;
  for (int n = 2; n <= releases; ++n) {
    offer(n);
    before();
    RunKilledAfter({TOVAK_INSTALLER_BINARY}, box_.env, std::chrono::microseconds(moment(random)), &killed);
    kills += killed ? 1 : 0;
    check(n, "install");
    // Every other release crashes its first pass: the rollback is killed too.
    if (n % 2 == 0) {
      before();
      RunKilledAfter({TOVAK_INSTALLER_BINARY, "--after-pass"}, env_with(crashed),
                     std::chrono::microseconds(moment(random)), &killed);
      kills += killed ? 1 : 0;
      check(n, "rollback");
    }
  }

  // Left alone, the installer still works: a last release goes in.
  offer(releases + 1);
  ProcessResult r = RunInstaller();
  EXPECT_EQ(r.out.rfind("Installed version " + std::to_string(releases + 1), 0), 0u) << r.out;
  EXPECT_EQ(ReadAll(box_.ProgramPath()), Release(releases + 1));

  std::map<std::string, int> leftovers;
  for (const std::string& name : BinEntries()) {
    if (auto tmp = name.find(".tmp"); tmp != std::string::npos) leftovers[name.substr(0, tmp)]++;
  }
  for (const auto& e : fs::directory_iterator(box_.Host("/opt/tovakagent/etc"))) {
    std::string name = e.path().filename().string();
    if (auto tmp = name.find(".tmp"); tmp != std::string::npos) leftovers["etc/" + name.substr(0, tmp)]++;
  }
  std::cout << releases << " releases, " << kills << " runs killed\n";
  EXPECT_GT(kills, 0) << "no run was killed: the kill moments miss the installs";
  EXPECT_TRUE(faults.empty()) << [&] {
    std::string all;
    for (const auto& f : faults) all += f + "\n";
    return all;
  }();
  for (const auto& [stem, count] : leftovers) EXPECT_LE(count, 1) << stem;
}

}  // namespace
}  // namespace tovak::testing
