#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "platform/network/DefaultRoutes.h"
#include "platform/network/InterfaceAddresses.h"
#include "platform/network/NetworkPath.h"

extern char** environ;

namespace kestrova {
namespace {

int runIpCommand(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), "ip");
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t child = 0;
  const int spawned = ::posix_spawnp(&child, "ip", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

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
    if (runIpCommand({"link", "add", "kv0", "type", "dummy"}) != 0 &&
        runIpCommand({"link", "add", "kv0", "type", "veth", "peer", "name", "kv1"}) != 0) {
      skipReason = "the ip tool cannot make a dummy or veth interface here";
      return;
    }
    runIpCommand({"link", "set", "kv1", "up"});  // fails harmlessly for a dummy
    ASSERT_EQ(runIpCommand({"link", "set", "kv0", "up"}), 0);
    // Documentation ranges; nothing is sent. Two addresses of one subnet give it twice.
    ASSERT_EQ(runIpCommand({"address", "add", "192.0.2.1/24", "dev", "kv0"}), 0);
    ASSERT_EQ(runIpCommand({"address", "add", "192.0.2.7/24", "dev", "kv0"}), 0);
    ASSERT_EQ(runIpCommand({"address", "add", "198.51.100.9/26", "dev", "kv0"}), 0);
    ASSERT_EQ(runIpCommand({"route", "add", "default", "via", "192.0.2.254"}), 0);
    ASSERT_EQ(runIpCommand({"route", "add", "203.0.113.0/24", "via", "192.0.2.253"}), 0);  // not a default route

    // In the kernel's order, which puts a subnet's secondary addresses after other primaries.
    auto subnets = InterfaceAddresses::ipv4Subnets({"kv0"});
    std::sort(subnets.begin(), subnets.end());
    EXPECT_EQ(subnets, (std::vector<std::string>{"192.0.2.0/24", "192.0.2.0/24", "198.51.100.0/26"}));
    EXPECT_EQ(DefaultRoutes::gateways(), (std::vector<std::string>{"192.0.2.254"}));
    const NetworkPath path = NetworkPath::current();
    EXPECT_EQ(path.gateways, (std::vector<std::string>{"192.0.2.254"}));
    EXPECT_EQ(path.ipv4Subnets.size(), 3u);

    ASSERT_EQ(runIpCommand({"route", "delete", "default"}), 0);
    EXPECT_TRUE(NetworkPath::current().gateways.empty());
  });
  isolated.join();
  if (!skipReason.empty()) GTEST_SKIP() << skipReason;
}

}  // namespace
}  // namespace kestrova
