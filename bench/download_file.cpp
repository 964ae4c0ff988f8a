// Runs the self-update's download of one URL into one file, for timing
// against curl -o.
#include <cstdio>

#include "update/download.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s URL DESTINATION\n", argv[0]);
    return 2;
  }
  if (tovak::base::Error err = tovak::update::DownloadFile(argv[2], argv[1])) {
    std::fprintf(stderr, "%s\n", err.text().c_str());
    return 1;
  }
  return 0;
}
