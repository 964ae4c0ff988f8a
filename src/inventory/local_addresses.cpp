#include "inventory/local_addresses.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

namespace tovak::inventory {
namespace {

// ARPHRD_IP6GRE of the kernel headers, which the C library's header lacks.
constexpr unsigned kArpHardwareIP6GRE = 823;

struct Interface {
  std::string name;
  unsigned flags = 0;
  std::string mac;
};

// An address label such as "eth0:1" belongs to the interface "eth0"
// (interface names cannot hold a colon).
std::string InterfaceOf(const char* label) {
  std::string name = label != nullptr ? label : "";
  return name.substr(0, name.find(':'));
}

bool IsIPFamily(const sockaddr* addr) {
  return addr != nullptr && (addr->sa_family == AF_INET || addr->sa_family == AF_INET6);
}

// The C library keeps up to this many address bytes behind sll_addr, which
// declares only 8: an InfiniBand address has 20.
constexpr size_t kMaxHardwareAddress = 24;

// The hardware address of a link entry as aa:bb:..; none for an all-zero
// address (loopback) or for the IPv4/IPv6 endpoint a tunnel reports in its place.
std::string HardwareAddress(const sockaddr* entry) {
  const auto* link = reinterpret_cast<const sockaddr_ll*>(entry);
  const auto* bytes = reinterpret_cast<const uint8_t*>(entry) + offsetof(sockaddr_ll, sll_addr);
  size_t size = std::min<size_t>(link->sll_halen, kMaxHardwareAddress);
  bool tunnel_v4 = size == 4 && (link->sll_hatype == ARPHRD_TUNNEL || link->sll_hatype == ARPHRD_IPGRE ||
                                 link->sll_hatype == ARPHRD_SIT);
  bool tunnel_v6 = size == 16 && (link->sll_hatype == ARPHRD_TUNNEL6 || link->sll_hatype == kArpHardwareIP6GRE);
  if (tunnel_v4 || tunnel_v6) return "";
  if (std::all_of(bytes, bytes + size, [](uint8_t b) { return b == 0; })) return "";
  std::string out;
  char byte[4];
  for (size_t i = 0; i < size; ++i) {
    std::snprintf(byte, sizeof byte, "%02x", bytes[i]);
    if (i > 0) out += ':';
    out += byte;
  }
  return out;
}

std::vector<Interface> InterfacesOf(const ifaddrs* list) {
  std::vector<Interface> interfaces;
  auto known = [&](const std::string& name) {
    return std::any_of(interfaces.begin(), interfaces.end(), [&](const Interface& i) { return i.name == name; });
  };
  // Link entries come first, in interface index order.
  for (const ifaddrs* e = list; e != nullptr; e = e->ifa_next) {
    if (e->ifa_addr == nullptr || e->ifa_addr->sa_family != AF_PACKET || known(InterfaceOf(e->ifa_name))) continue;
    interfaces.push_back({InterfaceOf(e->ifa_name), e->ifa_flags, HardwareAddress(e->ifa_addr)});
  }
  // An interface seen only through its addresses still counts.
  for (const ifaddrs* e = list; e != nullptr; e = e->ifa_next) {
    if (IsIPFamily(e->ifa_addr) && !known(InterfaceOf(e->ifa_name))) {
      interfaces.push_back({InterfaceOf(e->ifa_name), e->ifa_flags, ""});
    }
  }
  return interfaces;
}

std::string FormatIPv4(const uint8_t* b) {
  char out[16];
  std::snprintf(out, sizeof out, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return out;
}

// The mask of a prefix length, written as an address of the family.
std::string MaskText(int family, int prefix) {
  std::array<uint8_t, 16> mask{};
  for (int bit = 0; bit < prefix; ++bit) mask[static_cast<size_t>(bit / 8)] |= static_cast<uint8_t>(0x80 >> (bit % 8));
  return family == AF_INET ? FormatIPv4(mask.data()) : FormatIPv6(mask);
}

// The record of one address, or nothing for one without a plain prefix mask.
std::optional<IP> RecordOf(const ifaddrs& e, const Interface& iface, int64_t mtu) {
  if (e.ifa_netmask == nullptr) return std::nullopt;
  int family = e.ifa_addr->sa_family;
  std::string address;
  std::optional<int> prefix;
  if (family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in*>(e.ifa_addr)->sin_addr;
    const auto& m = reinterpret_cast<const sockaddr_in*>(e.ifa_netmask)->sin_addr;
    address = FormatIPv4(reinterpret_cast<const uint8_t*>(&a));
    prefix = PrefixLength(reinterpret_cast<const uint8_t*>(&m), 4);
  } else {
    const auto& a = reinterpret_cast<const sockaddr_in6*>(e.ifa_addr)->sin6_addr;
    const auto& m = reinterpret_cast<const sockaddr_in6*>(e.ifa_netmask)->sin6_addr;
    std::array<uint8_t, 16> bytes{};
    std::memcpy(bytes.data(), &a, 16);
    address = FormatIPv6(bytes);
    prefix = PrefixLength(reinterpret_cast<const uint8_t*>(&m), 16);
  }
  if (!prefix) return std::nullopt;
  return IP{address, MaskText(family, *prefix), iface.name, mtu, iface.mac, InterfaceFlagNames(iface.flags)};
}

}  // namespace

std::vector<std::string> InterfaceFlagNames(unsigned flags) {
  static constexpr std::pair<unsigned, const char*> kNames[] = {
      {IFF_UP, "up"},           {IFF_BROADCAST, "broadcast"}, {IFF_LOOPBACK, "loopback"},
      {IFF_POINTOPOINT, "pointtopoint"}, {IFF_MULTICAST, "multicast"}, {IFF_RUNNING, "running"},
  };
  std::vector<std::string> names;
  for (const auto& [bit, name] : kNames) {
    if ((flags & bit) != 0) names.emplace_back(name);
  }
  if (names.empty()) names.emplace_back("0");
  return names;
}

std::string FormatIPv6(const std::array<uint8_t, 16>& address) {
  uint16_t groups[8];
  for (size_t i = 0; i < 8; ++i) groups[i] = static_cast<uint16_t>(address[2 * i] << 8 | address[2 * i + 1]);
  // The first longest run of zero groups, if it is at least two long.
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  if (best_len < 2) best = -1;
  std::string out;
  char group[8];
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ":";
    std::snprintf(group, sizeof group, "%x", groups[i]);
    out += group;
  }
  return out;
}

std::optional<int> PrefixLength(const uint8_t* mask, size_t size) {
  int ones = 0;
  size_t i = 0;
  for (; i < size && mask[i] == 0xff; ++i) ones += 8;
  if (i < size) {
    uint8_t b = mask[i];
    uint8_t rest = static_cast<uint8_t>(~b);
    // A partial byte must be leading ones followed by zeros: its inverse plus one is a power of two.
    if (((rest + 1) & rest) != 0) return std::nullopt;
    while (b & 0x80) {
      ++ones;
      b = static_cast<uint8_t>(b << 1);
    }
    for (++i; i < size; ++i) {
      if (mask[i] != 0) return std::nullopt;
    }
  }
  return ones;
}

std::vector<IP> AddressesFrom(const ifaddrs* list, const std::function<int64_t(const std::string&)>& mtu_of) {
  std::vector<IP> ips;
  for (const Interface& iface : InterfacesOf(list)) {
    int64_t mtu = mtu_of(iface.name);
    for (const ifaddrs* e = list; e != nullptr; e = e->ifa_next) {
      if (!IsIPFamily(e->ifa_addr) || InterfaceOf(e->ifa_name) != iface.name) continue;
      if (auto ip = RecordOf(*e, iface, mtu)) ips.push_back(std::move(*ip));
    }
  }
  return ips;
}

base::Result<std::vector<IP>> GetLocalAddresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {{}, base::ErrnoError("getifaddrs", errno)};
  int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  auto mtu_of = [sock](const std::string& name) -> int64_t {
    ifreq request{};
    if (sock < 0 || name.size() >= sizeof request.ifr_name) return 0;
    std::memcpy(request.ifr_name, name.c_str(), name.size() + 1);
    return ::ioctl(sock, SIOCGIFMTU, &request) == 0 ? request.ifr_mtu : 0;
  };
  std::vector<IP> ips = AddressesFrom(list, mtu_of);
  if (sock >= 0) ::close(sock);
  ::freeifaddrs(list);
  return {std::move(ips), base::Error()};
}

}  // namespace tovak::inventory
