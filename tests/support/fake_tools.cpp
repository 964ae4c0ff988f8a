#include "support/fake_tools.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include <gtest/gtest.h>

#include "base/shell.h"
#include "support/fake_backend.h"
#include "support/temp_dir.h"

namespace tovak::testing {
namespace {

namespace fs = std::filesystem;

// <dir>/bin is on PATH; <dir>/stand-ins holds the wrappers, written once
// before any thread runs (a file another task's fork still holds open for
// writing cannot be run), and linked into bin only while a FakeTools lives.
struct FakeToolDir {
  TempDir dir;
  std::string bin = dir.Join("bin");
  std::string stand_ins = dir.Join("stand-ins");
  std::string variables = dir.Join("variables");
};

std::unique_ptr<FakeToolDir>& TheDir() {
  static std::unique_ptr<FakeToolDir> dir;
  return dir;
}

// Each wrapper loads the test's variables, then runs the stand-in itself.
void WriteStandIns(const FakeToolDir& d) {
  fs::create_directories(d.bin);
  fs::create_directories(d.stand_ins);
  for (const fs::directory_entry& tool : fs::directory_iterator(SourceDir() + "/testing/fake_tools")) {
    std::string wrapper = d.stand_ins + "/" + tool.path().filename().string();
    WriteAll(wrapper, "#!/bin/sh\n. " + base::ShellWord(d.variables) + "\nexec " +
                          base::ShellWord(tool.path().string()) + " \"$@\"\n");
    fs::permissions(wrapper, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
  }
}

}  // namespace

void PutFakeToolDirOnPath() {
  if (TheDir()) return;
  auto dir = std::make_unique<FakeToolDir>();
  WriteStandIns(*dir);
  const char* path = std::getenv("PATH");
  std::string value = dir->bin + ":" + (path != nullptr ? path : "/usr/bin:/bin");
  if (::setenv("PATH", value.c_str(), 1) != 0) throw std::runtime_error("cannot set PATH");
  TheDir() = std::move(dir);
}

FakeTools::FakeTools() {
  const FakeToolDir* d = TheDir().get();
  if (d == nullptr) {
    ADD_FAILURE() << "the fake tool directory is not on PATH (PutFakeToolDirOnPath)";
    return;
  }
  WriteVariables();
  for (const fs::directory_entry& stand_in : fs::directory_iterator(d->stand_ins)) {
    fs::create_symlink(stand_in.path(), fs::path(d->bin) / stand_in.path().filename());
  }
}

FakeTools::~FakeTools() {
  const FakeToolDir* d = TheDir().get();
  if (d == nullptr) return;
  std::error_code ec;
  for (const fs::directory_entry& link : fs::directory_iterator(d->bin, ec)) fs::remove(link.path(), ec);
  fs::remove(d->variables, ec);
}

void FakeTools::Set(const std::string& name, const std::string& value) {
  variables_[name] = value;
  WriteVariables();
}

// Replaced whole (rename), so a stand-in starting meanwhile reads one version.
void FakeTools::WriteVariables() const {
  const FakeToolDir* d = TheDir().get();
  if (d == nullptr) return;
  std::string text;
  for (const auto& [name, value] : variables_) text += "export " + name + "=" + base::ShellWord(value) + "\n";
  std::string next = d->variables + ".next";
  WriteAll(next, text);
  fs::rename(next, d->variables);
}

}  // namespace tovak::testing
