// Prints the agent's MD5 of one file, for timing against md5sum.
#include <cstdio>

#include "os/file_md5.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
    return 2;
  }
  auto [hex, err] = tovak::os::HashFileMD5(argv[1]);
  if (err) {
    std::fprintf(stderr, "%s\n", err.text().c_str());
    return 1;
  }
  std::printf("%s  %s\n", hex.c_str(), argv[1]);
  return 0;
}
