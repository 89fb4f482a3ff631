/*
 * Pins the one-line text made from a network path, first for hand-built paths and then live. The
 * live part runs in a thread with its own network namespace, changes interfaces there with the ip
 * tool, and polls the signature until it has followed each change.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "phone/connectivity/V3NetworkPathSignature.h"
#include "support/Eventually.h"
#include "support/IpCommand.h"

namespace kestrova {
namespace v3_network_path_signature_test {

NetworkPath pathOver(NetworkPathStatus status, std::vector<std::string> names) {
  NetworkPath path;
  path.status = status;
  for (auto& name : names) path.interfaces.push_back({std::move(name), NetworkPath::typeOfInterfaceNamed(name)});
  return path;
}

TEST(V3NetworkPathSignature, IsTheStatusWordAndTheSortedInterfaceNames) {
  struct Case {
    NetworkPathStatus status;
    std::vector<std::string> names;
    const char* expected;
  };
  // The first two rows hold the same names in different order and must give the same text. In the
  // last row 'E' sorts before 'e' and '1' before '2', so En1 leads and en10 precedes en2.
  const Case cases[] = {
      {NetworkPathStatus::satisfied, {"wl0", "en0", "eth1"}, "up|en0,eth1,wl0"},
      {NetworkPathStatus::satisfied, {"eth1", "wl0", "en0"}, "up|en0,eth1,wl0"},
      {NetworkPathStatus::satisfied, {"en0", "utun3"}, "up|en0,utun3"},
      {NetworkPathStatus::unsatisfied, {}, "down|"},
      {NetworkPathStatus::requiresConnection, {"ww0"}, "pending|ww0"},
      {NetworkPathStatus::satisfied, {"en10", "en2", "En1"}, "up|En1,en10,en2"},  // plain byte order
  };
  for (const auto& c : cases) {
    EXPECT_EQ(V3NetworkPathSignature::signatureOf(pathOver(c.status, c.names)), c.expected) << c.expected;
  }
}

TEST(V3NetworkPathSignature, FirstReadStartsTheMonitorAndLaterReadsFollowThePath) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a network namespace needs root";
  std::string skipReason;
  // unshare() moves only the calling thread, so the rest of the process keeps its network. A
  // return or failed ASSERT in here leaves just the lambda, so skipReason carries the reason out
  // to the test body, which reads it after join().
  std::thread isolated([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      skipReason = std::string("unshare(CLONE_NEWNET) refused: ") + std::strerror(errno);
      return;
    }
    V3NetworkPathSignature signature;
    EXPECT_EQ(signature.current(), std::nullopt);
    // A new namespace holds nothing but a loopback device that is down.
    EXPECT_TRUE(testing::eventually([&] { return signature.current() == "down|"; })) << signature.current().value_or("none");

    // A veth pair where the kernel has no dummy interfaces: both ends then carry the path.
    std::string expected = "up|kv0";
    if (testing::runIp({"link", "add", "kv0", "type", "dummy"}) != 0) {
      if (testing::runIp({"link", "add", "kv0", "type", "veth", "peer", "name", "kv1"}) != 0) {
        skipReason = "the ip tool cannot make a dummy or veth interface here";
        return;
      }
      // A veth end has carrier only while its peer is up too.
      ASSERT_EQ(testing::runIp({"link", "set", "kv1", "up"}), 0);
      expected = "up|kv0,kv1";
    }
    ASSERT_EQ(testing::runIp({"link", "set", "kv0", "up"}), 0);
    ASSERT_EQ(testing::runIp({"address", "add", "192.0.2.1/24", "dev", "kv0"}), 0);  // documentation range
    EXPECT_TRUE(testing::eventually([&] { return signature.current() == expected; })) << signature.current().value_or("none");
    // Deleting one veth end removes its peer, so this empties either setup.
    ASSERT_EQ(testing::runIp({"link", "delete", "kv0"}), 0);
    EXPECT_TRUE(testing::eventually([&] { return signature.current() == "down|"; })) << signature.current().value_or("none");
  });
  isolated.join();
  if (!skipReason.empty()) GTEST_SKIP() << skipReason;
}

}  // namespace v3_network_path_signature_test
}  // namespace kestrova
