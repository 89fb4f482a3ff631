/*
 * Checks that the LAN API service maps its HTTPS port on a UPnP router, and that it leaves the
 * router alone when HTTPS is not configured. The fixture wires the service's mapping status back
 * into its own status route. The long test runs the service on a thread inside a client network
 * namespace, forces one maintenance pass after another and compares three views of the mapping:
 * the service's status, the router's own list and the JSON served over HTTP. It is skipped where
 * the router cannot be set up.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <thread>

#include "agent/runtime/AgentLanAPIService.h"
#include "agent/server/LanServerTestSupport.h"
#include "agent/server/LanTLSTestSupport.h"
#include "support/Eventually.h"
#include "support/TemporaryFolder.h"
#include "support/UPnPRouterNamespaces.h"

namespace kestrova {
namespace agent_lan_api_service_u_pn_p_test {

using testing::TemporaryFolder;
using ::testing::HasSubstr;

struct LanAPIPortMapping : ::testing::Test {
  TemporaryFolder folder;
  std::vector<std::string> logged;
  // Lines may come from the service's own threads, so the sink takes this lock before it appends.
  // Both members are declared before the logger and outlive it.
  std::mutex loggedLock;
  AgentLogLimiter logger{0, [this](const std::string& line) {
                           std::lock_guard guard(loggedLock);
                           logged.push_back(line);
                         }};

  AgentConfiguration configuration(const std::vector<std::string>& extra) const {
    std::vector<std::string> arguments = {"--state-dir", (folder / "Agent").string(), "--enable-lan-api",
                                          "--lan-api-host", "127.0.0.1", "--lan-api-token", "secret",
                                          "--upnp-port-mapping"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    auto parsed = AgentConfiguration::parse(arguments, AgentConfiguration::Defaults{folder / "support", DeviceID("mac-test")});
    parsed.lanAPIPort = 0;
    return parsed;
  }

  // The service with the runtime's wiring of the "upnp" status block.
  std::unique_ptr<AgentLanAPIService> service(AgentConfiguration settings) {
    // The inputs are needed to build the service, yet runtimeStatus has to ask that same service.
    // The shared slot breaks the circle: it is null while the service is built and filled right
    // after. It holds a plain pointer, so the service does not keep itself alive.
    auto holder = std::make_shared<AgentLanAPIService*>(nullptr);
    AgentLanAPIServiceInputs inputs;
    inputs.selectedRoots = [] { return std::vector<std::string>(); };
    inputs.activeRoots = [] { return std::vector<std::string>(); };
    inputs.runtimeStatus = [holder] {
      LanAPIRuntimeStatus status;
      // While the slot is still null, the status simply has no "upnp" block.
      if (*holder) status.upnp = (*holder)->portMappingStatus();
      return status;
    };
    auto lan = std::make_unique<AgentLanAPIService>(std::move(settings), logger, SystemClock::shared(), inputs);
    *holder = lan.get();
    // Returning the unique_ptr moves only the pointer, not the service, so the address in the slot
    // stays right.
    return lan;
  }
};

TEST_F(LanAPIPortMapping, WithoutHTTPSTheOptionIsIgnoredAndSaidSo) {
  auto lan = service(configuration({}));
  lan->start(false);
  ASSERT_NE(lan->server(), nullptr);
  EXPECT_EQ(lan->portMappingStatus(), std::nullopt);
  // Even a forced pass must do nothing here. The single logged line below shows that it neither
  // tried a mapping nor repeated the notice.
  lan->requestPortMappingMaintenance("start", true);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_THAT(logged[0], HasSubstr("--upnp-port-mapping ignored: HTTPS (--lan-api-https-port) is not configured"));
}

// A real router: miniupnpd in a network namespace of its own, the agent's LAN API in another.
TEST_F(LanAPIPortMapping, KeepsTheHTTPSPortMappedOnARealRouter) {
  testing::UPnPRouterNamespaces router;
  if (!router.ready()) GTEST_SKIP() << router.problem();
  testing::TLSTestIdentity identity;
  ASSERT_TRUE(identity.ok()) << identity.errors();

  // Everything the agent does happens on a thread inside the client namespace, and on the
  // threads that one starts.
  std::thread client([&] {
    // A failed ASSERT returns from this lambda only, so the thread still ends and the join() at
    // the bottom is always reached.
    ASSERT_TRUE(router.enterClient());
    auto lan = service(configuration({"--lan-api-https-port", "8443", "--lan-api-tls-identity-p12",
                                      identity.path("identity.p12"), "--lan-api-tls-identity-password",
                                      testing::TLSTestIdentity::password, "--upnp-external-port", "9443"}));
    lan->start(false);
    ASSERT_NE(lan->server(), nullptr);

    // One forced pass; what it ended with.
    const auto pass = [&](const char* trigger) {
      // A pass runs in the background, so its end is seen by this time stamp changing. Before the
      // first pass a default status supplies the value to compare with.
      const auto before = lan->portMappingStatus().value_or(AgentUPnPStatus()).lastCheckedAt;
      lan->requestPortMappingMaintenance(trigger, true);
      EXPECT_TRUE(testing::eventually(
          [&] { return lan->portMappingStatus().value_or(AgentUPnPStatus()).lastCheckedAt != before; },
          std::chrono::seconds(30)));
      // The status is stored when the pass ends; give the queue a moment to go idle.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      return lan->portMappingStatus().value_or(AgentUPnPStatus());
    };

    const auto first = pass("start");
    EXPECT_EQ(first.lastResult, AgentUPnPResult::added) << first.lastError.value_or("") << "\n" << router.daemonLog();
    EXPECT_EQ(first.externalIP, testing::UPnPRouterNamespaces::wanAddress);
    EXPECT_EQ(first.internalClient, testing::UPnPRouterNamespaces::clientLAN);
    // The two ports differ on purpose: a mapping with inside and outside swapped would show up
    // here.
    EXPECT_EQ(first.externalPort, 9443);
    EXPECT_EQ(first.internalPort, 8443);
    // Asks the router itself, so the check does not rest on what the service says about its own
    // work.
    const auto listed = router.upnpc({"-l"});
    EXPECT_THAT(listed.standardOutput, HasSubstr("9443->192.168.77.2:8443")) << listed.standardError;
    EXPECT_THAT(listed.standardOutput, HasSubstr("Kestrova HTTPS"));

    // The mapping is still in place, so this pass has nothing to add and ends with ok.
    EXPECT_EQ(pass("network-change").lastResult, AgentUPnPResult::ok);

    // Deletes the mapping behind the service's back; the next pass must notice the loss and report
    // added again, not ok.
    EXPECT_TRUE(router.upnpc({"-d", "9443", "TCP"}).succeeded());
    EXPECT_EQ(pass("network-change").lastResult, AgentUPnPResult::added);

    const auto port = lan->server()->lastBoundHTTPPort().value_or(0);
    // Loopback belongs to the network namespace, so this request has to come from the client
    // thread as well.
    const auto answer = testing::exchangeOverLoopback(
        port, "GET /kestrova/v2/status HTTP/1.1\r\nHost: mac\r\nAuthorization: Bearer secret\r\n\r\n");
    ASSERT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
    const auto document = nlohmann::json::parse(answer.substr(answer.find("\r\n\r\n") + 4));
    ASSERT_TRUE(document.contains("upnp")) << document.dump();
    // This is the result of the latest pass, the one that restored the deleted mapping, and it
    // reaches the document through the fixture's runtimeStatus callback.
    EXPECT_EQ(document["upnp"]["lastResult"], "added");
    EXPECT_EQ(document["upnp"]["enabled"], true);
    EXPECT_EQ(document["upnp"]["externalIP"], testing::UPnPRouterNamespaces::wanAddress);
    EXPECT_EQ(document["upnp"]["externalPort"], 9443);
  });
  // The thread uses `router` and `identity` by reference, so it must end before they are
  // destroyed.
  client.join();
}

}  // namespace agent_lan_api_service_u_pn_p_test
}  // namespace kestrova
