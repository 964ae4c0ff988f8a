// A fresh temporary directory per test, removed with everything in it.
#pragma once

#include <string>

namespace tovak::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() joined with a relative or absolute-looking name.
  std::string Join(const std::string& name) const;

 private:
  std::string path_;
};

// Small file helpers for tests.
std::string ReadAll(const std::string& path);
void WriteAll(const std::string& path, const std::string& content);
unsigned FileMode(const std::string& path);  // permission bits, or 0 when missing

}  // namespace tovak::testing
