/*
 * Feeds made-up interface names and address entries to the name classifiers and to the IPv4
 * listing, so the results don't depend on the machine's own interfaces. The first test fixes how a
 * name maps to a link type and to the physical flag. The second relies on the same idea of
 * physical: names of that kind lead the list, and the remaining order and the filtering are
 * checked on whole result vectors.
 */
#include "platform/network/LocalNetworkAddresses.h"

#include <gtest/gtest.h>

#include "platform/network/NetworkPath.h"

namespace kestrova {
namespace local_network_addresses_test {

TEST(LocalNetworkAddresses, InterfaceNamesSayWhatKindOfLinkTheyAre) {
  struct Case {
    const char* name;
    NetworkInterfaceType type;
    // True in this table for Wi-Fi and wired names alone; wwan0 has a link type of its own,
    // cellular, yet is not physical.
    bool physical;
  };
  const Case cases[] = {
      {"wlan0", NetworkInterfaceType::wifi, true},           {"wlp2s0", NetworkInterfaceType::wifi, true},
      {"eth0", NetworkInterfaceType::wiredEthernet, true},   {"enp3s0", NetworkInterfaceType::wiredEthernet, true},
      {"en0", NetworkInterfaceType::wiredEthernet, true},    {"wwan0", NetworkInterfaceType::cellular, false},
      {"docker0", NetworkInterfaceType::other, false},       {"veth1", NetworkInterfaceType::other, false},
      {"bridge0", NetworkInterfaceType::other, false},       {"lo", NetworkInterfaceType::other, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NetworkPath::typeOfInterfaceNamed(c.name), c.type) << c.name;
    EXPECT_EQ(NetworkPath::isPhysicalInterfaceName(c.name), c.physical) << c.name;
  }
}

TEST(LocalNetworkAddresses, IPv4AddressesAreUpPhysicalFirstSortedAsTextAndOnce) {
  // The defaults describe a usable entry, so a row spells out a flag only where being down or
  // loopback matters.
  const auto v4 = [](const char* interface, const char* address, bool isUp = true, bool isLoopback = false) {
    return InterfaceAddressEntry{interface, InterfaceAddressFamily::ipv4, address, isUp, isLoopback};
  };
  const auto v6 = [](const char* interface, const char* address) {
    return InterfaceAddressEntry{interface, InterfaceAddressFamily::ipv6, address, true, false};
  };
  struct Case {
    const char* name;
    std::vector<InterfaceAddressEntry> interfaces;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"physical names first, then by name and address",
       {v4("en1", "192.168.1.20"), v4("en0", "192.168.1.10"), v4("bridge0", "192.168.2.1"),
        v4("lo", "127.0.0.1", true, true), v4("en0", "169.254.3.4"), v4("en2", "192.168.1.99", false)},
       {"192.168.1.10", "192.168.1.20", "192.168.2.1"}},
      {"eth and wl count as physical",
       {v4("docker0", "172.17.0.1"), v4("wlp2s0", "10.0.0.2"), v4("eth0", "10.0.0.3")},
       {"10.0.0.3", "10.0.0.2", "172.17.0.1"}},
      {"addresses compare as text", {v4("en0", "10.0.0.9"), v4("en0", "10.0.0.10")}, {"10.0.0.10", "10.0.0.9"}},
      {"the same address on two interfaces once, at the first place",
       {v4("en0", "10.0.0.1"), v4("en1", "10.0.0.1"), v4("en1", "10.0.0.2")},
       {"10.0.0.1", "10.0.0.2"}},
      {"empty address left out", {v4("en0", "")}, {}},
      {"IPv6 left out", {v6("eth0", "2a00:1450::7"), v4("eth0", "10.0.0.3"), v6("eth0", "fe80::1")}, {"10.0.0.3"}},
  };
  for (const auto& c : cases) EXPECT_EQ(LocalNetworkAddresses::ipv4(c.interfaces), c.expected) << c.name;
}

}  // namespace local_network_addresses_test
}  // namespace kestrova
