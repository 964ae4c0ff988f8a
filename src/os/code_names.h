// Names of the functions at code addresses, for stack traces: read from the
// symbol table (.symtab, else .dynsym) of the file each address was loaded
// from, the program's own included. A self-contained program has no dynamic
// symbol table for dladdr to use, so this works in every build alike; the
// released program must keep its .symtab (never stripped).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tovak::os {

struct CodeName {
  std::string object;            // the file the address was loaded from; "" when none is
  std::string symbol;            // the function's (mangled) name; "" when not found
  std::uintptr_t symbol_address = 0;  // where that function starts, in memory
};

// One name per address, in the same order. Reads the symbol tables on each
// call and keeps nothing: stack traces are rare, memory is not.
std::vector<CodeName> NameCode(const std::vector<const void*>& addresses);

}  // namespace tovak::os
