#include "support/fake_tools.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "os/files.h"
#include "os/shell.h"
#include "support/fake_backend.h"

namespace tovak::testing {
namespace {

namespace fs = std::filesystem;

std::string PathAfter(const std::string& dir) {
  // A seam already in force wins over the environment. With neither set, dir /t gives
  // /t:/usr/bin:/bin.
  std::optional<std::string> seam = os::TestSeamForTesting("PATH");
  const char* env = std::getenv("PATH");
  return dir + ":" + (seam ? *seam : env != nullptr ? env : "/usr/bin:/bin");
}

// Written whole and renamed into place (the runner's atomic write, whose
// descriptor no child started meanwhile inherits), so no tool ever runs a
// half-written wrapper or reads half the variables.
void Write(const std::string& path, const std::string& text, mode_t mode) {
  if (base::Error err = os::WriteFileAtomic(path, text, mode)) throw std::runtime_error(err.text());
}

}  // namespace

FakeTools::FakeTools(std::string dir, std::map<std::string, std::string> fixed)
    : dir_(std::move(dir)), fixed_(std::move(fixed)), path_("PATH", PathAfter(dir_)) {
  fs::create_directories(dir_);
  // Comes before the wrappers, since each of them sources this file.
  WriteVariables();
  for (const fs::directory_entry& tool : fs::directory_iterator(SourceDir() + "/testing/fake_tools")) {
    Write(dir_ + "/" + tool.path().filename().string(),
          "#!/bin/sh\n. " + os::ShellWord(dir_ + "/.variables") + "\nexec " +
              os::ShellWord(tool.path().string()) + " \"$@\"\n",
          0755);
  }
}

void FakeTools::Set(const std::string& name, const std::string& value) {
  variables_[name] = value;
  WriteVariables();
}

void FakeTools::Answer(const std::map<std::string, std::string>& variables) {
  variables_ = variables;
  WriteVariables();
}

void FakeTools::WriteVariables() const {
  std::map<std::string, std::string> all = variables_;
  // insert keeps keys already there, so a name in both maps takes its value from variables_.
  all.insert(fixed_.begin(), fixed_.end());
  std::string text;
  for (const auto& [name, value] : all) text += "export " + name + "=" + os::ShellWord(value) + "\n";
  Write(dir_ + "/.variables", text, 0644);
}

}  // namespace tovak::testing
