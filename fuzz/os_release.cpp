// /etc/os-release as the inventory reads the operating system's name and version.
#include "fuzz_input.h"
#include "inventory/host_facts.h"

using namespace tovak;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  inventory::ParseOsRelease(std::string(fuzz::AsText(data, size)));
  return 0;
}
