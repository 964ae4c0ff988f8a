// The inventory schedule's state file (.startup_state).
#include "inventory/startup_state.h"
#include "fuzz_input.h"

using namespace tovak;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto [state, err] = inventory::DecodeStartupState(fuzz::AsText(data, size));
  // Only a state that decoded reaches the expiry check; its other two arguments stay fixed for all
  // inputs.
  if (!err) inventory::AreSubmitStartupInfoExpired(state, 1440, 0);
  return 0;
}
