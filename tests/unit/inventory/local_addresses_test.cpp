/*
 * Checks how interface addresses become inventory records, from the small helpers for flags, IPv6
 * text and prefix lengths up to the full listing. FakeListing builds the linked ifaddrs list that
 * getifaddrs would return, and AddressesFrom turns it into records, asking a callback for each
 * interface's MTU. This lets the tests fix masks, aliases and hardware types that a real host may
 * not have. The last test reads the real host and looks at its loopback address alone.
 */
#include "inventory/local_addresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <cstddef>
#include <cstring>
#include <deque>
#include <map>

#include <gtest/gtest.h>

namespace tovak::inventory {
namespace {

// inet_pton returns 1 for valid text alone, so a typing error in a test address fails here and
// does not pass on as sixteen zero bytes.
std::array<uint8_t, 16> V6(const char* text) {
  std::array<uint8_t, 16> bytes{};
  EXPECT_EQ(::inet_pton(AF_INET6, text, bytes.data()), 1) << text;
  return bytes;
}

// The names come in a fixed order, whatever the order in which a case combines the bits. The "0"
// stands for no named flag, so it also covers a value with other bits set.
TEST(InterfaceFlags, NamesInTheirFixedOrderOrZero) {
  struct Case {
    unsigned flags;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {0, {"0"}},
      {IFF_PROMISC | IFF_NOARP, {"0"}},  // set, but not among the named ones
      {IFF_RUNNING | IFF_LOOPBACK | IFF_UP, {"up", "loopback", "running"}},
      {IFF_MULTICAST | IFF_POINTOPOINT, {"pointtopoint", "multicast"}},
      {IFF_UP | IFF_BROADCAST | IFF_LOOPBACK | IFF_POINTOPOINT | IFF_MULTICAST | IFF_RUNNING | IFF_PROMISC,
       {"up", "broadcast", "loopback", "pointtopoint", "multicast", "running"}},
  };
  for (const Case& c : cases) EXPECT_EQ(InterfaceFlagNames(c.flags), c.names) << c.flags;
}

// In 2001:0:0:1:0:0:0:1 the zero runs are two and three groups long, so the second one is
// shortened. For the embedded addresses, 192.0 is written as c000 and 2.1 as 201, without its
// leading zero.
TEST(IPv6Text, IsTheCanonicalForm) {
  const std::pair<const char*, const char*> cases[] = {
      {"::", "::"},
      {"::1", "::1"},
      {"FE80:0000:0000:0000:0204:61FF:FE9D:F156", "fe80::204:61ff:fe9d:f156"},
      {"2001:db8:0:0:0:0:2:1", "2001:db8::2:1"},
      // A single zero group stays.
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      // The longest run is shortened; on a tie, the first.
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"1:0:0:0:0:0:0:0", "1::"},
      {"ffff:ffff:ffff:ffff::", "ffff:ffff:ffff:ffff::"},
      // No dotted tail for embedded IPv4 addresses.
      {"::ffff:192.0.2.1", "::ffff:c000:201"},
      {"::192.0.2.1", "::c000:201"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(FormatIPv6(V6(in)), want) << in;
}

TEST(PrefixLength, OnlyLeadingOnesMakeAPrefix) {
  struct Case {
    std::vector<uint8_t> mask;
    std::optional<int> prefix;
  };
  const Case cases[] = {
      {{255, 255, 255, 0}, 24},
      {{255, 255, 254, 0}, 23},
      {{0, 0, 0, 0}, 0},
      {{255, 255, 255, 255}, 32},
      {{255, 0, 255, 0}, std::nullopt},
      {{255, 255, 253, 0}, std::nullopt},
      {{255, 255, 255, 1}, std::nullopt},
      {{255, 255, 255, 255, 255, 255, 255, 255, 0, 0, 0, 0, 0, 0, 0, 0}, 64},
      {std::vector<uint8_t>(16, 255), 128},
  };
  for (const Case& c : cases) EXPECT_EQ(PrefixLength(c.mask.data(), c.mask.size()), c.prefix) << c.mask.size();
}

// An interface listing built by hand, in the kernel's order: link entries
// first, then IPv4, then IPv6 addresses.
class FakeListing {
 public:
  // Like the C library, the address goes on past sll_addr's 8 declared bytes.
  void Link(const char* name, unsigned flags, std::vector<uint8_t> mac, unsigned short hatype = ARPHRD_ETHER) {
    sockaddr_ll link{};
    link.sll_family = AF_PACKET;
    link.sll_hatype = hatype;
    link.sll_halen = static_cast<unsigned char>(mac.size());
    // The header is stored first and the address written into the stored copy, because the local
    // link has room for just 8 address bytes. A slot is a sockaddr_storage of 128 bytes, so 20
    // bytes from offset 12 end at 32.
    sockaddr* stored = Store(&link, sizeof link);
    if (!mac.empty()) {  // an empty vector's data() may be null, which memcpy must not see
      std::memcpy(reinterpret_cast<uint8_t*>(stored) + offsetof(sockaddr_ll, sll_addr), mac.data(), mac.size());
    }
    Add(name, flags, stored, nullptr);
  }
  void V4(const char* name, unsigned flags, const char* address, const char* mask) {
    // A null mask stays null in the entry, to play an address the system lists without one.
    Add(name, flags, Store4(address), mask != nullptr ? Store4(mask) : nullptr);
  }
  void V6(const char* name, unsigned flags, const char* address, const char* mask) {
    Add(name, flags, Store6(address), mask != nullptr ? Store6(mask) : nullptr);
  }
  const ifaddrs* head() {
    // The entries are chained here, after the last one has been added. The final ifa_next is still
    // null from its value-initialisation in Add, which ends the list; calling head again after
    // more additions chains the new ones too.
    for (size_t i = 0; i + 1 < entries_.size(); ++i) entries_[i].ifa_next = &entries_[i + 1];
    return entries_.empty() ? nullptr : &entries_.front();
  }

 private:
  // Copies the address into storage that lives as long as the listing, since the callers pass
  // locals.
  sockaddr* Store(const void* addr, size_t size) {
    sockaddr_storage& slot = storage_.emplace_back();
    std::memcpy(&slot, addr, size);
    return reinterpret_cast<sockaddr*>(&slot);
  }
  sockaddr* Store4(const char* text) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    EXPECT_EQ(::inet_pton(AF_INET, text, &a.sin_addr), 1) << text;
    return Store(&a, sizeof a);
  }
  sockaddr* Store6(const char* text) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    EXPECT_EQ(::inet_pton(AF_INET6, text, &a.sin6_addr), 1) << text;
    return Store(&a, sizeof a);
  }
  void Add(const char* name, unsigned flags, sockaddr* addr, sockaddr* mask) {
    ifaddrs& e = entries_.emplace_back();
    // ifa_name is a plain char pointer, so the cast is needed; it points into the string kept in
    // names_, not at the caller's text.
    e.ifa_name = const_cast<char*>(names_.emplace_back(name).c_str());
    e.ifa_flags = flags;
    e.ifa_addr = addr;
    e.ifa_netmask = mask;
  }

  // Deques, because adding at the end does not move the elements already there. The entries point
  // into storage_ and names_, and at each other after head; growing vectors would leave those
  // pointers dangling. A copied listing would still point into the one it was copied from.
  std::deque<sockaddr_storage> storage_;
  std::deque<std::string> names_;
  std::deque<ifaddrs> entries_;
};

TEST(LocalAddresses, OneRecordPerPrefixedAddressInInterfaceOrder) {
  const unsigned lo_flags = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;
  const unsigned eth_flags = IFF_UP | IFF_BROADCAST | IFF_RUNNING | IFF_MULTICAST;
  FakeListing l;
  l.Link("lo", lo_flags, {0, 0, 0, 0, 0, 0});
  l.Link("eth0", eth_flags, {0x52, 0x54, 0x00, 0xAB, 0x0c, 0xde});
  l.Link("dummy0", 0, {0x0e, 0, 0, 0, 0, 1});
  l.V4("lo", lo_flags, "127.0.0.1", "255.0.0.0");
  l.V4("eth0", eth_flags, "10.0.0.5", "255.255.255.0");
  l.V4("eth0:1", eth_flags, "10.0.1.6", "255.255.254.0");  // an alias label
  l.V4("eth0", eth_flags, "10.0.2.7", "255.0.255.0");      // not a plain prefix: left out
  l.V4("eth0", eth_flags, "10.0.3.8", nullptr);            // no mask: left out
  l.V4("dummy0", 0, "192.168.1.1", "255.255.255.255");
  l.V6("lo", lo_flags, "::1", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff");
  l.V6("eth0", eth_flags, "fe80::5054:ff:feab:cde", "ffff:ffff:ffff:ffff::");
  std::map<std::string, int64_t> mtu{{"lo", 65536}, {"eth0", 1500}, {"dummy0", 1400}};

  // map::at throws for an unknown name, so this also checks that the MTU is asked for under "eth0"
  // and not under the alias label "eth0:1".
  std::vector<IP> ips = AddressesFrom(l.head(), [&](const std::string& name) { return mtu.at(name); });

  const std::vector<std::string> lo{"up", "loopback", "running"};
  const std::vector<std::string> eth{"up", "broadcast", "multicast", "running"};
  // Lower case with two digits for each byte, whatever the case in the listing. The loopback's six
  // zero bytes give an empty text instead.
  const std::string mac = "52:54:00:ab:0c:de";
  std::vector<IP> want{
      {"127.0.0.1", "255.0.0.0", "lo", 65536, "", lo},
      {"::1", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "lo", 65536, "", lo},
      {"10.0.0.5", "255.255.255.0", "eth0", 1500, mac, eth},
      {"10.0.1.6", "255.255.254.0", "eth0", 1500, mac, eth},
      {"fe80::5054:ff:feab:cde", "ffff:ffff:ffff:ffff::", "eth0", 1500, mac, eth},
      {"192.168.1.1", "255.255.255.255", "dummy0", 1400, "0e:00:00:00:00:01", {"0"}},
  };
  // Fatal on purpose: the loop below indexes ips by the length of want.
  ASSERT_EQ(ips.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(ips[i].Ip, want[i].Ip) << i;
    EXPECT_EQ(ips[i], want[i]) << want[i].Ip;
  }
}

TEST(LocalAddresses, HardwareAddressesAtTheirFullLength) {
  struct Case {
    std::vector<uint8_t> address;
    unsigned short hatype;
    std::string mac;
  };
  std::vector<uint8_t> infiniband(20);
  // Rising bytes from 0x80 to 0x93, all different, so that a cut, shifted or repeated part would
  // show in the text.
  for (size_t i = 0; i < infiniband.size(); ++i) infiniband[i] = static_cast<uint8_t>(0x80 + i);
  const std::vector<Case> cases{
      {infiniband, ARPHRD_INFINIBAND,
       "80:81:82:83:84:85:86:87:88:89:8a:8b:8c:8d:8e:8f:90:91:92:93"},
      {{0x52, 0x54, 0x00, 0xab, 0x0c, 0xde, 0x01, 0x02}, ARPHRD_ETHER, "52:54:00:ab:0c:de:01:02"},
      {std::vector<uint8_t>(16, 0x20), ARPHRD_TUNNEL6, ""},
      {{10, 0, 0, 1}, ARPHRD_SIT, ""},
      {{}, ARPHRD_NONE, ""},
  };
  for (const Case& c : cases) {
    FakeListing l;
    l.Link("if0", IFF_UP, c.address, c.hatype);
    l.V4("if0", IFF_UP, "10.9.8.7", "255.255.255.0");
    std::vector<IP> ips = AddressesFrom(l.head(), [](const std::string&) { return int64_t{1500}; });
    ASSERT_EQ(ips.size(), 1u) << c.mac;
    EXPECT_EQ(ips[0].InterfaceMAC, c.mac) << c.address.size();
  }
}

TEST(LocalAddresses, NoAddressesGiveAnEmptyList) {
  FakeListing l;
  l.Link("eth0", IFF_UP, {1, 2, 3, 4, 5, 6});
  // An interface with no address gives no record, and a null head is a valid empty listing.
  EXPECT_TRUE(AddressesFrom(l.head(), [](const std::string&) { return 1500; }).empty());
  EXPECT_TRUE(AddressesFrom(nullptr, [](const std::string&) { return 1500; }).empty());
}

TEST(LocalAddresses, TheHostsLoopbackHasNoHardwareAddress) {
  auto [ips, err] = GetLocalAddresses();
  ASSERT_FALSE(err) << err.text();
  auto lo = std::find_if(ips.begin(), ips.end(), [](const IP& ip) { return ip.Ip == "127.0.0.1"; });
  if (lo == ips.end()) GTEST_SKIP() << "no 127.0.0.1 on this host";
  EXPECT_EQ(lo->SubnetMask, "255.0.0.0");
  EXPECT_EQ(lo->InterfaceMAC, "");
  EXPECT_GT(lo->InterfaceMTU, 0);
  // Fatal, since the next checks read the first two names. A loopback has no broadcast flag, so
  // "loopback" comes directly after "up".
  ASSERT_GE(lo->InterfaceFlags.size(), 2u);
  EXPECT_EQ(lo->InterfaceFlags[0], "up");
  EXPECT_EQ(lo->InterfaceFlags[1], "loopback");
}

}  // namespace
}  // namespace tovak::inventory
