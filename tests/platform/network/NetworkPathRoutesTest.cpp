#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "platform/network/DefaultRoutes.h"
#include "platform/network/InterfaceAddresses.h"
#include "platform/network/NetworkPath.h"
#include "support/IpCommand.h"

namespace kestrova {
namespace network_path_routes_test {

using testing::runIp;

TEST(InterfaceAddressesSubnets, OnlyTheNamedInterfacesCount) {
  EXPECT_TRUE(InterfaceAddresses::ipv4Subnets({}).empty());
  EXPECT_TRUE(InterfaceAddresses::ipv4Subnets({"no-such-interface"}).empty());
  const auto loopback = InterfaceAddresses::ipv4Subnets({"lo"});
  if (loopback.empty()) GTEST_SKIP() << "no IPv4 loopback address here";
  EXPECT_EQ(loopback.front(), "127.0.0.0/8");
}

TEST(NetworkPathRoutes, ReadsGatewaysAndSubnetsOfItsOwnNamespace) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a network namespace needs root";
  std::string skipReason;
  std::thread isolated([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      skipReason = std::string("unshare(CLONE_NEWNET) refused: ") + std::strerror(errno);
      return;
    }
    EXPECT_TRUE(DefaultRoutes::gateways().empty());
    // A dummy interface where the kernel has the driver, else a pair of virtual Ethernet ends.
    if (runIp({"link", "add", "kv0", "type", "dummy"}) != 0 &&
        runIp({"link", "add", "kv0", "type", "veth", "peer", "name", "kv1"}) != 0) {
      skipReason = "the ip tool cannot make a dummy or veth interface here";
      return;
    }
    runIp({"link", "set", "kv1", "up"});  // fails harmlessly for a dummy
    ASSERT_EQ(runIp({"link", "set", "kv0", "up"}), 0);
    // Documentation ranges; nothing is sent. Two addresses of one subnet give it twice.
    ASSERT_EQ(runIp({"address", "add", "192.0.2.1/24", "dev", "kv0"}), 0);
    ASSERT_EQ(runIp({"address", "add", "192.0.2.7/24", "dev", "kv0"}), 0);
    ASSERT_EQ(runIp({"address", "add", "198.51.100.9/26", "dev", "kv0"}), 0);
    ASSERT_EQ(runIp({"route", "add", "default", "via", "192.0.2.254"}), 0);
    ASSERT_EQ(runIp({"route", "add", "203.0.113.0/24", "via", "192.0.2.253"}), 0);  // not a default route

    // In the kernel's order, which puts a subnet's secondary addresses after other primaries.
    auto subnets = InterfaceAddresses::ipv4Subnets({"kv0"});
    std::sort(subnets.begin(), subnets.end());
    EXPECT_EQ(subnets, (std::vector<std::string>{"192.0.2.0/24", "192.0.2.0/24", "198.51.100.0/26"}));
    EXPECT_EQ(DefaultRoutes::gateways(), (std::vector<std::string>{"192.0.2.254"}));
    const NetworkPath path = NetworkPath::current();
    EXPECT_EQ(path.gateways, (std::vector<std::string>{"192.0.2.254"}));
    EXPECT_EQ(path.ipv4Subnets.size(), 3u);

    ASSERT_EQ(runIp({"route", "delete", "default"}), 0);
    EXPECT_TRUE(NetworkPath::current().gateways.empty());
  });
  isolated.join();
  if (!skipReason.empty()) GTEST_SKIP() << skipReason;
}

}  // namespace network_path_routes_test
}  // namespace kestrova
