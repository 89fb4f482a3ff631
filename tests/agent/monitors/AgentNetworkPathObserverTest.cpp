/*
 * Checks how network paths are turned into signature strings and when a changed signature reaches
 * the handler. Paths are built by hand and pushed in, either through pathDidUpdate or through the
 * callback the observer gives its source. The first path only sets the baseline; later ones are
 * compared with the one before. The last test also covers a source that cannot start.
 */
#include <gtest/gtest.h>

#include "agent/monitors/AgentNetworkPathObserver.h"
#include "agent/common/AgentLogLimiter.h"

namespace kestrova {
namespace agent_network_path_observer_test {

NetworkPath path(NetworkPathStatus status, std::vector<NetworkPathInterface> interfaces, bool v4, bool v6) {
  return NetworkPath{status, std::move(interfaces), v4, v6};
}

const NetworkPathInterface wifi{"wlan0", NetworkInterfaceType::wifi};
const NetworkPathInterface wired{"eth0", NetworkInterfaceType::wiredEthernet};
const NetworkPathInterface tunnel{"tun0", NetworkInterfaceType::other};

TEST(AgentNetworkPathObserver, SignaturesNameStatusSortedInterfacesAndFamilies) {
  struct Case {
    NetworkPath path;
    const char* signature;
  };
  // Interfaces are sorted by name, so wlan0, eth0, tun0 come out as eth0, tun0, wlan0. Without
  // interfaces the field stays empty but its separators remain, giving "unsatisfied||".
  const Case cases[] = {
      {path(NetworkPathStatus::satisfied, {wifi}, true, true), "satisfied|wlan0:wifi|v4=true|v6=true"},
      {path(NetworkPathStatus::satisfied, {wifi, wired, tunnel}, true, false),
       "satisfied|eth0:wiredEthernet,tun0:other,wlan0:wifi|v4=true|v6=false"},
      {path(NetworkPathStatus::unsatisfied, {}, false, false), "unsatisfied||v4=false|v6=false"},
      {path(NetworkPathStatus::requiresConnection, {{"wwan0", NetworkInterfaceType::cellular}}, false, true),
       "requiresConnection|wwan0:cellular|v4=false|v6=true"},
  };
  for (const auto& c : cases) EXPECT_EQ(AgentNetworkPathObserver::signature(c.path), c.signature);
}

// Listing the same interfaces in another order must not count as a change, or the handler would
// run for nothing. Coming back online does count, because the comparison is with the last
// signature and not with the baseline.
TEST(AgentNetworkPathObserver, CallsTheHandlerOnlyWhenTheSignatureChanges) {
  std::vector<std::string> calls;
  AgentNetworkPathObserver observer([&](const std::string& signature) { calls.push_back(signature); });
  const NetworkPath online = path(NetworkPathStatus::satisfied, {wifi, wired}, true, true);

  observer.pathDidUpdate(online);  // the baseline, whatever it is
  observer.pathDidUpdate(path(NetworkPathStatus::satisfied, {wired, wifi}, true, true));  // order differs only
  EXPECT_TRUE(calls.empty());

  observer.pathDidUpdate(path(NetworkPathStatus::unsatisfied, {}, false, false));  // Wi-Fi and cable off
  observer.pathDidUpdate(online);                                                 // and back
  EXPECT_EQ(calls, (std::vector<std::string>{"unsatisfied||v4=false|v6=false",
                                             "satisfied|eth0:wiredEthernet,wlan0:wifi|v4=true|v6=true"}));
}

TEST(AgentNetworkPathObserver, StartsItsSourceOnceAndLogsWhenThereIsNone) {
  std::function<void(const NetworkPath&)> update;
  int starts = 0;
  std::vector<std::string> calls;
  AgentNetworkPathObserver observer([&](const std::string& signature) { calls.push_back(signature); },
                                    [&](std::function<void(const NetworkPath&)> deliver) {
                                      // Must run once for two start calls; a second run would also
                                      // replace `update`.
                                      ++starts;
                                      update = std::move(deliver);
                                      return std::make_shared<int>(0);
                                    });
  EXPECT_TRUE(observer.start());
  EXPECT_TRUE(observer.start());
  EXPECT_EQ(starts, 1);
  // The first delivery is the baseline here too, so only the second one reaches `calls`.
  update(path(NetworkPathStatus::unsatisfied, {}, false, false));
  update(path(NetworkPathStatus::satisfied, {wired}, true, false));
  EXPECT_EQ(calls, std::vector<std::string>{"satisfied|eth0:wiredEthernet|v4=true|v6=false"});

  std::vector<std::string> lines;
  AgentLogLimiter logger(60, [&](const std::string& line) { lines.push_back(line); });
  AgentNetworkPathObserver unavailable([](const std::string&) {},
                                       [](std::function<void(const NetworkPath&)>) -> std::shared_ptr<void> {
                                         // A source reports that it is unavailable by throwing.
                                         // start must catch this, return false and log the
                                         // exception's text.
                                         throw std::runtime_error("rtnetlink socket: Address family not supported");
                                       },
                                       &logger);
  EXPECT_FALSE(unavailable.start());
  EXPECT_FALSE(unavailable.start());
  // Both starts fail, but only one line may appear, so repeated attempts do not flood the log.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with("network path unavailable: rtnetlink socket: Address family not supported"));
}

}  // namespace agent_network_path_observer_test
}  // namespace kestrova
