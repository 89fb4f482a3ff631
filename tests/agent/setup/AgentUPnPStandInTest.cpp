/*
 * Runs the port mapper through its system network against a gateway process on 127.0.0.1. Each
 * test starts a gateway, points a StandInMapper at its search port and calls maintain() directly,
 * then compares the returned status, and in places the gateway's own log of exchanges, with what
 * is expected. The mapper carries what it learned from one pass into the next, so the order of
 * passes within a test matters. Work put on its HandRunQueue does not happen here, because no test
 * runs that queue.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "UPnPStandIn.h"
#include "UPnPTestNetwork.h"
#include "agent/setup/AgentUPnPPortMapper.h"
#include "agent/setup/AgentUPnPSystemNetwork.h"
#include "support/TemporaryFolder.h"

namespace kestrova {
namespace agent_u_pn_p_stand_in_test {

using namespace kestrova::testing;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A mapper whose search goes to a stand-in's port on 127.0.0.1 instead of the LAN's group.
struct StandInMapper {
  // Shared with the mapper, so a test can change multicastPort between two passes and lead the
  // same mapper to another gateway.
  std::shared_ptr<AgentUPnPSystemNetwork> network;
  FakeClock clock;
  std::vector<std::string> lines;
  // Has to follow network and lines: members are built in this order, and the mapper takes the one
  // and logs into the other.
  AgentUPnPPortMapper mapper;

  explicit StandInMapper(std::uint16_t ssdpPort, double requestTimeout = 2)
      : network(std::make_shared<AgentUPnPSystemNetwork>("127.0.0.1", ssdpPort)),
        mapper(AgentUPnPPortMapper::Configuration{8443, 8443, 0.3, requestTimeout,
                                                  [] { return std::vector<std::string>{"192.168.1.20"}; },
                                                  AgentUPnPPortMapper::defaultInternalClient},
               network, clock, [this](const std::string& line) { lines.push_back(line); },
               std::make_unique<HandRunQueue>()) {}
};

// The log is compared as one text, which also pins the order: the port's entry is looked up before
// one is added, and the first lease asked for is 0. The second pass finds the entry in place and
// reports ok instead of added.
TEST(AgentUPnPStandIn, MapsThePortAndKeepsItOnTheNextPass) {
  UPnPStandIn gateway;
  StandInMapper m(gateway.ssdpPort());
  const auto first = m.mapper.maintain("start");
  EXPECT_EQ(first.lastResult, AgentUPnPResult::added) << first.lastError.value_or("");
  EXPECT_EQ(first.externalIP, "203.0.113.7");
  EXPECT_EQ(first.controlURL, "http://127.0.0.1:" + std::to_string(gateway.httpPort()) + "/ctl");
  // The stand-in answers each of the five search targets with the same location: one fetch.
  EXPECT_EQ(gateway.calls(),
            "GET /rootDesc.xml\n"
            "GetExternalIPAddress \n"
            "GetSpecificPortMappingEntry NewRemoteHost=&NewExternalPort=8443&NewProtocol=TCP\n"
            "AddPortMapping NewRemoteHost=&NewExternalPort=8443&NewProtocol=TCP&NewInternalPort=8443&"
            "NewInternalClient=192.168.1.20&NewEnabled=1&NewPortMappingDescription=Kestrova HTTPS&NewLeaseDuration=0\n");
  EXPECT_EQ(m.mapper.maintain("hourly").lastResult, AgentUPnPResult::ok);
  EXPECT_EQ(m.mapper.publicEndpoints(), std::vector<std::string>{"https://203.0.113.7:8443"});
}

TEST(AgentUPnPStandIn, ReplacesAnotherClientsEntry) {
  UPnPStandIn gateway({"--entry", "8443:192.168.1.77:8443:1:0"});
  StandInMapper m(gateway.ssdpPort());
  EXPECT_EQ(m.mapper.maintain("start").lastResult, AgentUPnPResult::replaced);
  // The text spans the line break, so the add has to follow the delete directly.
  EXPECT_THAT(gateway.calls(), HasSubstr("DeletePortMapping NewRemoteHost=&NewExternalPort=8443&NewProtocol=TCP\n"
                                         "AddPortMapping "));
}

TEST(AgentUPnPStandIn, ScriptedFaultsFailThePassAndKeepWhatWasKnown) {
  TemporaryFolder folder;
  const std::string valid =
      "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device><serviceList><service>"
      "<serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType><controlURL>/ctl</controlURL>"
      "</service></serviceList></device></root>";
  // 2 << 20 is 2097152 spaces, past the limit of 1048576 bytes. The document before them is
  // complete, so only its size can make the pass fail.
  const std::string huge = folder.write("huge.xml", valid + std::string(2 << 20, ' ')).string();
  // substr(21) cuts off the 21 characters of the XML declaration, so the document type can stand
  // between a new declaration and the root. The root uses neither entity: declaring them is enough
  // for the services to be ignored.
  const std::string laden =
      folder
          .write("laden.xml",
                 "<?xml version=\"1.0\"?><!DOCTYPE root [<!ENTITY x \"xxxxxxxxxxxxxxxx\">"
                 "<!ENTITY y \"&x;&x;&x;&x;&x;&x;&x;&x;&x;&x;&x;&x;&x;&x;&x;&x;\">]>" +
                     valid.substr(21))
          .string();
  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::optional<std::string> error;  // none: the pass succeeds
    // Compared only when the pass succeeds. The first case asks for lease 0, is refused with 725
    // and ends with 3600.
    std::optional<std::int64_t> lease;
  };
  // Where two refusals are scripted, 725 sets off the second attempt and the error reported is
  // that attempt's 718.
  const Case cases[] = {
      {"lease 0 refused with 725", {"--refuse", "AddPortMapping:725:OnlyPermanentLeasesSupported"}, std::nullopt, 3600},
      {"refused twice",
       {"--refuse", "AddPortMapping:725:OnlyPermanentLeasesSupported", "--refuse", "AddPortMapping:718:ConflictInMappingEntry"},
       "AddPortMapping refused (error 718: ConflictInMappingEntry)", std::nullopt},
      {"refused twice, codes only", {"--refuse", "AddPortMapping:725", "--refuse", "AddPortMapping:718"},
       "AddPortMapping refused (error 718)", std::nullopt},
      {"a location on another host than the answer's sender", {"--location", "http://127.0.0.2:9/rootDesc.xml"},
       "no UPnP gateway answered SSDP M-SEARCH", std::nullopt},
      {"a description over 1 MiB", {"--description", huge},
       "UPnP device description unavailable: the response body is larger than 1048576 bytes", std::nullopt},
      {"a description declaring entities", {"--description", laden},
       "1 SSDP responder(s), but none offers WANIPConnection/WANPPPConnection", std::nullopt},
  };
  for (const auto& c : cases) {
    UPnPStandIn good;
    StandInMapper m(good.ssdpPort());
    const auto before = m.mapper.maintain("start");
    // Without a good first pass there would be no known values to compare with below.
    ASSERT_EQ(before.lastResult, AgentUPnPResult::added) << c.name;

    UPnPStandIn faulty(c.options);
    // Same mapper, other gateway: the values learned from the good one are still held when the
    // faulty one answers.
    m.network->multicastPort = faulty.ssdpPort();
    const auto after = m.mapper.maintain("network-change");
    if (!c.error) {
      EXPECT_EQ(after.lastResult, AgentUPnPResult::added) << c.name << ": " << after.lastError.value_or("");
      EXPECT_EQ(after.leaseSeconds, c.lease) << c.name;
      continue;
    }
    EXPECT_EQ(after.lastResult, AgentUPnPResult::error) << c.name;
    EXPECT_EQ(after.lastError, c.error) << c.name;
    // What the pass did not reach keeps its last known value; a SOAP refusal comes after the
    // service was found, so the control URL then names the faulty gateway.
    EXPECT_EQ(after.internalClient, before.internalClient) << c.name;
    EXPECT_EQ(after.externalIP, before.externalIP) << c.name;
    EXPECT_EQ(after.leaseSeconds, before.leaseSeconds) << c.name;
    // The address is remembered after a failed pass, yet no endpoint is offered as public.
    EXPECT_EQ(m.mapper.publicEndpoints(), std::vector<std::string>()) << c.name;
  }
}

// The search is still answered, so the failure belongs to the description fetch and not to finding
// a gateway. The timeout of 0.5 keeps the wait short.
TEST(AgentUPnPStandIn, AStallingGatewayTimesOut) {
  UPnPStandIn gateway({"--stall"});
  StandInMapper m(gateway.ssdpPort(), 0.5);
  const auto status = m.mapper.maintain("start");
  EXPECT_EQ(status.lastResult, AgentUPnPResult::error);
  EXPECT_THAT(status.lastError.value_or(""), StartsWith("UPnP device description unavailable: "));
  EXPECT_THAT(status.lastError.value_or(""), HasSubstr("timed out"));
}

}  // namespace agent_u_pn_p_stand_in_test
}  // namespace kestrova
