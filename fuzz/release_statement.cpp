// The signed release statement (tovakagent-updater.bin.release) of the self-update.
#include "fuzz_input.h"
#include "update/program_files.h"

using namespace tovak;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto [statement, err] = update::DecodeReleaseStatement(fuzz::AsText(data, size));
  if (!err) (void)update::CheckStatement(statement, "beta", 1);
  return 0;
}
