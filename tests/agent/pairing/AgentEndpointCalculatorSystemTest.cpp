#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "agent/pairing/AgentEndpointCalculator.h"
#include "platform/network/InterfaceAddresses.h"
#include "platform/network/LocalNetworkAddresses.h"
#include "support/Eventually.h"
#include "support/IpCommand.h"

namespace kestrova {
namespace agent_endpoint_calculator_system_test {

using testing::runIp;

// The system's own list, read in a network namespace of the test's making where a veth pair holds
// documentation-range addresses (no traffic leaves the namespace).
TEST(AgentEndpointCalculatorSystem, ReadsTheSystemsListInANamespace) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a network namespace needs root";
  const auto v4 = [](const char* interface, const char* address, bool isLoopback = false) {
    return InterfaceAddressEntry{interface, InterfaceAddressFamily::ipv4, address, true, isLoopback};
  };
  std::string skipReason;
  std::vector<InterfaceAddressEntry> seen;
  std::vector<std::string> local;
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
      seen.clear();
      for (const auto& entry : InterfaceAddresses::current()) {
        if (entry.family == InterfaceAddressFamily::ipv4) seen.push_back(entry);
      }
      const auto up = [](const InterfaceAddressEntry& entry) { return entry.isUp; };
      return std::count_if(seen.begin(), seen.end(), up) == 3;
    });
    local = LocalNetworkAddresses::currentIPv4();
    lan = AgentEndpointCalculator::defaultLANIPv4Addresses();
    globalIPv6 = AgentEndpointCalculator::currentGlobalIPv6Addresses();
  });
  isolated.join();
  if (!skipReason.empty()) GTEST_SKIP() << skipReason;

  const auto has = [&](const InterfaceAddressEntry& wanted) {
    return std::find(seen.begin(), seen.end(), wanted) != seen.end();
  };
  EXPECT_TRUE(has(v4("lo", "127.0.0.1", true)));
  EXPECT_TRUE(has(v4("enkv0", "192.168.77.2")));
  EXPECT_TRUE(has(v4("kv1", "198.51.100.7")));
  EXPECT_EQ(seen.size(), 3u);
  // The end named like a physical interface first.
  EXPECT_EQ(local, (std::vector<std::string>{"192.168.77.2", "198.51.100.7"}));
  // 198.51.100.7 is not private; the veth end not named like a physical interface gives no IPv6.
  EXPECT_EQ(lan, std::vector<std::string>{"192.168.77.2"});
  EXPECT_EQ(globalIPv6, std::vector<std::string>{"2a00:1450::7"});
}

}  // namespace agent_endpoint_calculator_system_test
}  // namespace kestrova
