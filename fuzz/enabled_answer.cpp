// The enablement answer of a machine that is not enabled yet.
#include "backend/enrolment.h"
#include "fuzz_input.h"

using namespace tovak;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  bool enabled = false;
  bool answered = false;
  (void)backend::MachineEnabledReader(&enabled, &answered).DecodeText(fuzz::AsText(data, size));
  if (enabled && !answered) fuzz::Violated("enabled without an answer");
  return 0;
}
