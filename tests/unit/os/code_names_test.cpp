// Function names for code addresses, read from the test program's own file.
#include "os/code_names.h"

#include <unistd.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace tovak::os {
namespace {

// Known functions of this program; noinline so that they have a body of their own.
[[gnu::noinline]] int KnownFunctionForNaming(int x) { return x * 3 + 1; }
// Returns two names: first the caller's, from the return address, then its own. Inlined, it would
// have no call of its own and the return address would belong to a function further out.
[[gnu::noinline]] std::vector<CodeName> NameOwnCaller() {
  return NameCode({__builtin_return_address(0), reinterpret_cast<const void*>(&NameOwnCaller)});
}

std::string ThisProgram() {
  char path[4096];
  // readlink writes no terminator, so the string is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<size_t>(n)) : "";
}

TEST(CodeNames, AddressesInsideAFunctionNameItAndItsStart) {
  auto start = reinterpret_cast<const char*>(&KnownFunctionForNaming);
  ASSERT_EQ(KnownFunctionForNaming(1), 4);
  // The start and an address one byte into the body must both give the function's start as
  // symbol_address, not the address asked for.
  std::vector<CodeName> names = NameCode({start, start + 1});
  ASSERT_EQ(names.size(), 2u);
  for (const CodeName& name : names) {
    EXPECT_NE(name.symbol.find("KnownFunctionForNaming"), std::string::npos) << name.symbol;
    EXPECT_EQ(name.symbol_address, reinterpret_cast<std::uintptr_t>(start));
    EXPECT_EQ(name.object, ThisProgram());
  }
}

TEST(CodeNames, AReturnAddressNamesTheCallingFunction) {
  std::vector<CodeName> names = NameOwnCaller();
  ASSERT_EQ(names.size(), 2u);
  // GoogleTest builds the test's name into the class whose method is the test body, so the
  // caller's symbol contains it.
  EXPECT_NE(names[0].symbol.find("AReturnAddressNamesTheCallingFunction"), std::string::npos) << names[0].symbol;
  EXPECT_NE(names[1].symbol.find("NameOwnCaller"), std::string::npos) << names[1].symbol;
}

TEST(CodeNames, AnAddressOutsideAnyLoadedFileHasNoName) {
  // A heap block and null belong to no loaded file; each still gets an entry, so results keep
  // matching the input by position.
  auto heap = std::make_unique<char[]>(64);
  std::vector<CodeName> names = NameCode({heap.get(), nullptr});
  ASSERT_EQ(names.size(), 2u);
  for (const CodeName& name : names) {
    EXPECT_EQ(name.object, "");
    EXPECT_EQ(name.symbol, "");
    EXPECT_EQ(name.symbol_address, 0u);
  }
}

}  // namespace
}  // namespace tovak::os
