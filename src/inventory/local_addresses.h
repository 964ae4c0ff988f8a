// The machine's network addresses for the inventory, one record per address
// with its interface's name, MTU, hardware address and flags.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "inventory/startup_info.h"

struct ifaddrs;

namespace tovak::inventory {

// Interfaces in the system's order, each with its addresses that carry a
// plain prefix mask; other addresses are left out. An empty list and the
// failure when the interfaces cannot be listed.
base::Result<std::vector<IP>> GetLocalAddresses();

// The records of an interface listing; mtu_of answers an interface's MTU by name.
std::vector<IP> AddressesFrom(const ifaddrs* list, const std::function<int64_t(const std::string&)>& mtu_of);

// The names of the set flags among up, broadcast, loopback, pointtopoint,
// multicast and running, in that order; {"0"} when none is set.
std::vector<std::string> InterfaceFlagNames(unsigned flags);

// RFC 5952 text: lower-case hex, no leading zeros, the first longest run of
// two or more zero groups written as "::".
std::string FormatIPv6(const std::array<uint8_t, 16>& address);

// The prefix length of a mask made of leading one bits only, else nothing.
std::optional<int> PrefixLength(const uint8_t* mask, size_t size);

}  // namespace tovak::inventory
