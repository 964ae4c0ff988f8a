/*
 * Builds oversized answer bodies on disk, one as compressed zeros and one as JSON padded with
 * blanks, and runs a program through RunProcess under a cap on its address space.
 */
#include "support/large_answers.h"

#include <zlib.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>

namespace tovak::testing {

void WriteGzipOfZeros(const std::string& path, size_t size) {
  z_stream z{};
  // Window bits of 15 + 16 ask zlib for a gzip wrapper instead of its own format.
  if (deflateInit2(&z, 1, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflateInit2");
  std::ofstream file(path, std::ios::binary);
  std::string zeros(1 << 20, '\0');
  std::string out(1 << 16, '\0');
  size_t done = 0;
  int flush = Z_NO_FLUSH;
  while (flush != Z_FINISH) {
    size_t piece = std::min(zeros.size(), size - done);
    done += piece;
    // The piece that reaches size carries Z_FINISH, so a size of 0 still yields a complete, empty
    // gzip stream.
    flush = done == size ? Z_FINISH : Z_NO_FLUSH;
    z.next_in = reinterpret_cast<Bytef*>(zeros.data());
    z.avail_in = static_cast<uInt>(piece);
    do {
      z.next_out = reinterpret_cast<Bytef*>(out.data());
      z.avail_out = static_cast<uInt>(out.size());
      deflate(&z, flush);
      file.write(out.data(), static_cast<std::streamsize>(out.size() - z.avail_out));
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
}

void WritePaddedJSON(const std::string& path, const std::string& json, size_t size) {
  std::ofstream file(path, std::ios::binary);
  // Checking the sizes first keeps the unsigned subtraction from wrapping; longer JSON is written
  // whole.
  file << json << std::string(size > json.size() ? size - json.size() : 0, ' ');
}

ProcessResult RunWithin1GiB(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return RunProcess(argv, env);
#else
  // ulimit counts in KiB, so 1048576 is 1 GiB. exec replaces the shell, which leaves limit and
  // exit status with the program; the last "bash" fills $0.
  std::vector<std::string> limited{"/bin/bash", "-c", "ulimit -v 1048576 && exec \"$@\"", "bash"};
  limited.insert(limited.end(), argv.begin(), argv.end());
  return RunProcess(limited, env);
#endif
}

}  // namespace tovak::testing
