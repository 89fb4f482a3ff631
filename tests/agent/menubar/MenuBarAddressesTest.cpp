#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "agent/menubar/MenuBarAddresses.h"
#include "agent/pairing/AgentEndpointCalculator.h"
#include "support/Eventually.h"
#include "support/IpCommand.h"

namespace kestrova {
namespace menu_bar_addresses_test {

using testing::runIp;

using Address = MenuBarAddresses::InterfaceAddress;
using Row = MenuBarAddresses::AddressRow;

TEST(MenuBarAddresses, LANAddressesAreUpPhysicalFirstSortedAsTextAndOnce) {
  struct Case {
    const char* name;
    std::vector<Address> interfaces;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"physical names first, then by name and address",
       {{"en1", "192.168.1.20", true, false}, {"en0", "192.168.1.10", true, false}, {"bridge0", "192.168.2.1", true, false},
        {"lo", "127.0.0.1", true, true}, {"en0", "169.254.3.4", true, false}, {"en2", "192.168.1.99", false, false}},
       {"192.168.1.10", "192.168.1.20", "192.168.2.1"}},
      {"eth and wl count as physical", {{"docker0", "172.17.0.1", true, false}, {"wlp2s0", "10.0.0.2", true, false},
        {"eth0", "10.0.0.3", true, false}}, {"10.0.0.3", "10.0.0.2", "172.17.0.1"}},
      {"addresses compare as text", {{"en0", "10.0.0.9", true, false}, {"en0", "10.0.0.10", true, false}},
       {"10.0.0.10", "10.0.0.9"}},
      {"the same address on two interfaces once, at the first place",
       {{"en0", "10.0.0.1", true, false}, {"en1", "10.0.0.1", true, false}, {"en1", "10.0.0.2", true, false}},
       {"10.0.0.1", "10.0.0.2"}},
      {"empty address left out", {{"en0", "", true, false}}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(MenuBarAddresses::lanIPv4(c.interfaces), c.expected) << c.name;
}

TEST(MenuBarAddresses, RowsAndPublicAddress) {
  EXPECT_EQ(MenuBarAddresses::rows({"192.168.1.10"}, "203.0.113.5", 18783, 18784),
            (std::vector<Row>{{Row::Kind::localNetwork, "https://192.168.1.10:18784"},
                              {Row::Kind::localNetwork, "http://192.168.1.10:18783"},
                              {Row::Kind::publicIP, "https://203.0.113.5:18784"}}));
  EXPECT_EQ(MenuBarAddresses::rows({"192.168.1.10"}, "203.0.113.5", 18783, std::nullopt),
            (std::vector<Row>{{Row::Kind::localNetwork, "http://192.168.1.10:18783"},
                              {Row::Kind::publicIP, "http://203.0.113.5:18783"}}));
  EXPECT_EQ(MenuBarAddresses::rows({"fd00::1"}, "", 80, std::nullopt),
            (std::vector<Row>{{Row::Kind::localNetwork, "http://[fd00::1]:80"}}));

  const std::pair<std::string, std::optional<std::string>> bodies[] = {
      {"203.0.113.5\n", "203.0.113.5"}, {" \t203.0.113.5\r\n", "203.0.113.5"}, {"203.0.113", std::nullopt},
      {"<html>203.0.113.5</html>", std::nullopt}, {"", std::nullopt}, {"2a00::1", std::nullopt},
  };
  for (const auto& [body, expected] : bodies) EXPECT_EQ(MenuBarAddresses::parsePublicIPv4(bytesOf(body)), expected) << body;
}

// The system's own list, read in a network namespace of the test's making where a veth pair holds
// documentation-range addresses (no traffic leaves the namespace).
TEST(MenuBarAddresses, CurrentInterfacesReadsTheSystemsListInANamespace) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a network namespace needs root";
  std::string skipReason;
  std::vector<Address> seen;
  std::vector<std::string> lan;
  std::vector<std::string> globalIPv6;
  std::thread isolated([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      skipReason = std::string("unshare(CLONE_NEWNET) refused: ") + std::strerror(errno);
      return;
    }
    if (runIp({"link", "add", "enkv0", "type", "veth", "peer", "name", "kv1"}) != 0) {
      skipReason = "the ip tool cannot make a veth pair here";
      return;
    }
    runIp({"link", "set", "lo", "up"});
    runIp({"address", "add", "192.168.77.2/24", "dev", "enkv0"});
    runIp({"address", "add", "198.51.100.7/24", "dev", "kv1"});
    runIp({"address", "add", "2a00:1450::7/64", "dev", "enkv0", "nodad"});
    runIp({"address", "add", "2a00:1450::8/64", "dev", "kv1", "nodad"});
    runIp({"link", "set", "enkv0", "up"});
    runIp({"link", "set", "kv1", "up"});
    // The kernel marks a link running a moment after it is set up.
    testing::eventually([&] {
      seen = MenuBarAddresses::currentInterfaces();
      return std::count_if(seen.begin(), seen.end(), [](const Address& entry) { return entry.isUp; }) == 3;
    });
    lan = AgentEndpointCalculator::defaultLANIPv4Addresses();
    globalIPv6 = AgentEndpointCalculator::currentGlobalIPv6Addresses();
  });
  isolated.join();
  if (!skipReason.empty()) GTEST_SKIP() << skipReason;

  const auto has = [&](const Address& wanted) { return std::find(seen.begin(), seen.end(), wanted) != seen.end(); };
  EXPECT_TRUE(has({"lo", "127.0.0.1", true, true}));
  EXPECT_TRUE(has({"enkv0", "192.168.77.2", true, false}));
  EXPECT_TRUE(has({"kv1", "198.51.100.7", true, false}));
  EXPECT_EQ(seen.size(), 3u);  // IPv4 only
  // 198.51.100.7 is not private; the veth end not named like a physical interface gives no IPv6.
  EXPECT_EQ(lan, std::vector<std::string>{"192.168.77.2"});
  EXPECT_EQ(globalIPv6, std::vector<std::string>{"2a00:1450::7"});
}

}  // namespace menu_bar_addresses_test
}  // namespace kestrova
