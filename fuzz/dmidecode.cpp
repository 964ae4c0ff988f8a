// dmidecode's system information block as the inventory reads the hardware model.
#include "fuzz_input.h"
#include "inventory/host_facts.h"

using namespace tovak;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  inventory::ParseSystemInformation(std::string(fuzz::AsText(data, size)));
  return 0;
}
