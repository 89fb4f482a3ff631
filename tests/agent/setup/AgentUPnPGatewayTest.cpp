/*
 * Drives the gateway steps of AgentUPnPPortMapper against a scripted network: finding a WAN
 * service, reconciling the router's port entry and adding a mapping. Each test builds a fresh
 * Gateway, scripts its locations, descriptions or SOAP handler, calls one mapper method directly,
 * and compares the result with the exchanges the network recorded. As the methods are called
 * directly, the maintenance queue is not run here. The table-driven tests make a new Gateway per
 * case, because their handlers capture that case's locals by reference.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "UPnPTestNetwork.h"
#include "agent/setup/AgentUPnPError.h"
#include "agent/setup/AgentUPnPPortMapper.h"

namespace kestrova {
namespace agent_u_pn_p_gateway_test {

using namespace kestrova::testing;
using Service = AgentUPnPPortMapper::Service;
using Outcome = AgentUPnPPortMapper::Outcome;
using Response = AgentUPnPNetwork::Response;
using ::testing::ElementsAre;

// The one LAN address the fixture reports, and the client that a healthy router entry names.
const std::string kLAN = "192.168.1.20";

// Joins a mapper to a scripted network that the test shares, so the exchanges can be read after
// each call. Members are initialized in declaration order, so network and clock must stay above
// mapper, whose initializer uses both.
struct Gateway {
  std::shared_ptr<ScriptedUPnPNetwork> network = std::make_shared<ScriptedUPnPNetwork>();
  FakeClock clock;
  AgentUPnPPortMapper mapper;

  // Both ports are 8443 and the LAN query returns kLAN alone. The queue is handed over without
  // keeping a pointer to it, as no test here needs to run it.
  Gateway()
      : mapper(AgentUPnPPortMapper::Configuration{8443, 8443, 3, 5, [] { return std::vector<std::string>{kLAN}; },
                                                  AgentUPnPPortMapper::defaultInternalClient},
               network, clock, nullptr, std::make_unique<HandRunQueue>()) {}

  // The SOAP actions sent, in order, without their arguments.
  std::vector<std::string> actions() const {
    std::vector<std::string> names;
    for (const auto& exchange : network->exchanges()) {
      // An exchange reads either "GET url" or "Action arguments". Cutting at the first space gives
      // the action even though the mapping description contains a space further on.
      if (!exchange.starts_with("GET ")) names.push_back(exchange.substr(0, exchange.find(' ')));
    }
    return names;
  }
};

// Discovery takes the first service whose address query succeeds. Each case expects a GET for each
// of its locations, even when an earlier one already offers a service.
TEST(AgentUPnPGateway, ChoosesTheServiceThatAnswersFirstAmongIPThenPPP) {
  const std::string a = "http://192.168.1.1:5000/a.xml";
  const std::string b = "http://192.168.1.1:5000/b.xml";
  const std::string foreign = "http://192.168.1.9:80/desc.xml";
  struct Case {
    const char* name;
    std::vector<std::string> locations;
    std::map<std::string, Response> descriptions;
    // The SOAP handler calls this with the control URL it worked out for the query, so a case can
    // answer differently per service.
    std::function<Response(const std::string& controlURL)> externalAddress;
    Service expectedService;
    // Empty when a service was chosen but gave no usable address.
    std::optional<std::string> expectedAddress;
    std::vector<std::string> expectedGETs;
    int expectedAddressQueries;
  };
  // The inner lambda copies the pointer, not the text; that holds because it is given string
  // literals, which outlive the cases.
  const auto answers = [](const char* address) {
    return [address](const std::string&) {
      return ScriptedUPnPNetwork::answer(200, {{"NewExternalIPAddress", address}});
    };
  };
  const Case cases[] = {
      {"PPP listed before IP: IP first",
       {a},
       {{a, ScriptedUPnPNetwork::xml(200, descriptionWith({{kWANPPP, "/ppp"}, {kWANIP, "/ip"}}))}},
       answers("203.0.113.7"),
       {kWANIP, "http://192.168.1.1:5000/ip"},
       "203.0.113.7",
       {"GET " + a},
       1},
      {"the same service through two locations is listed once",
       {a, b},
       {{a, ScriptedUPnPNetwork::xml(200, descriptionWith({{kWANIP, "/ctl"}}))},
        {b, ScriptedUPnPNetwork::xml(200, descriptionWith({{kWANIP, "/ctl"}}))}},
       [](const std::string&) { return Response{500, {}}; },
       {kWANIP, "http://192.168.1.1:5000/ctl"},
       std::nullopt,
       {"GET " + a, "GET " + b},
       1},
      {"a control URL on a foreign host is dropped; a 404 description is passed over",
       {foreign, a, b},
       {{foreign, ScriptedUPnPNetwork::xml(200, descriptionWith({{kWANIP, "http://192.168.1.66/steal"}}))},
        {b, ScriptedUPnPNetwork::xml(404, descriptionWith({{kWANIP, "/b404"}}))},
        {a, ScriptedUPnPNetwork::xml(200, descriptionWith({{kWANPPP, "/ppp"}}))}},
       answers("198.51.100.4"),
       {kWANPPP, "http://192.168.1.1:5000/ppp"},
       "198.51.100.4",
       {"GET " + foreign, "GET " + a, "GET " + b},
       1},
      {"the first service refuses, the second answers with no usable address",
       {a},
       {{a, ScriptedUPnPNetwork::xml(200, descriptionWith({{kWANIP, "/ip1"}, {kWANIP, "/ip2"}}))}},
       [](const std::string& url) {
         if (url.ends_with("/ip1")) return Response{501, {}};
         return ScriptedUPnPNetwork::answer(200, {{"NewExternalIPAddress", "300.1.2.3"}});
       },
       {kWANIP, "http://192.168.1.1:5000/ip2"},
       std::nullopt,
       {"GET " + a},
       2},
  };
  for (const auto& c : cases) {
    Gateway gateway;
    gateway.network->locations = c.locations;
    gateway.network->descriptions = c.descriptions;
    // The handler sees no URL: the services are asked in listing order, so it follows that list.
    int asked = 0;
    std::vector<Service> listed;
    // Rebuilds the expected listing with wanServices: locations without a 200 description are
    // skipped and repeated services dropped. If the mapper's listing order changes, this loop has
    // to follow, or the handler will answer for the wrong URL.
    for (const auto& location : c.locations) {
      const auto found = c.descriptions.find(location);
      if (found == c.descriptions.end() || found->second.status != 200) continue;
      for (const auto& service : AgentUPnPPortMapper::wanServices(found->second.body, location)) {
        if (std::find(listed.begin(), listed.end(), service) == listed.end()) listed.push_back(service);
      }
    }
    gateway.network->soapHandler = [&](const std::string& action, const ScriptedUPnPNetwork::Arguments&) {
      EXPECT_EQ(action, "GetExternalIPAddress") << c.name;
      // at() throws if more services are asked than were listed. The counter also gives the number
      // of queries checked below.
      return c.externalAddress(listed.at(static_cast<std::size_t>(asked++)).controlURL);
    };
    const auto [service, address] = gateway.mapper.discoverService();
    EXPECT_EQ(service, c.expectedService) << c.name;
    EXPECT_EQ(address, c.expectedAddress) << c.name;
    // The record mixes description fetches with SOAP calls, so the GET lines are picked out before
    // comparing.
    std::vector<std::string> gets;
    for (const auto& exchange : gateway.network->exchanges()) {
      if (exchange.starts_with("GET ")) gets.push_back(exchange);
    }
    EXPECT_EQ(gets, c.expectedGETs) << c.name;
    EXPECT_EQ(asked, c.expectedAddressQueries) << c.name;
  }
}

// When no service is found, discovery throws, and the message tells how far it got. The last two
// cases differ just in b: a 500 answer still counts as a responder, giving 2 in the message, while
// a location with no scripted description fails as a refused connection, and that failure is
// reported instead.
TEST(AgentUPnPGateway, SearchesTheFiveTargetsAndNamesWhyNoServiceWasFound) {
  const std::string a = "http://192.168.1.1:5000/a.xml";
  const std::string b = "http://192.168.1.1:5000/b.xml";
  struct Case {
    std::vector<std::string> locations;
    std::map<std::string, Response> descriptions;
    std::string message;
  };
  const Case cases[] = {
      {{}, {}, "no UPnP gateway answered SSDP M-SEARCH"},
      {{a, b},
       {{a, ScriptedUPnPNetwork::xml(200, descriptionWith({}))}, {b, ScriptedUPnPNetwork::xml(500, "")}},
       "2 SSDP responder(s), but none offers WANIPConnection/WANPPPConnection"},
      {{a, b},
       {{a, ScriptedUPnPNetwork::xml(200, descriptionWith({}))}},
       "UPnP device description unavailable: connection refused"},
  };
  for (const auto& c : cases) {
    Gateway gateway;
    gateway.network->locations = c.locations;
    gateway.network->descriptions = c.descriptions;
    try {
      gateway.mapper.discoverService();
      // Reached if nothing was thrown; without it a discovery that wrongly succeeds would go
      // unnoticed.
      ADD_FAILURE() << c.message;
    } catch (const AgentUPnPError& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
    // Checked outside the try block because discovery is expected to throw. ElementsAre fixes both
    // the order and the number of targets.
    EXPECT_THAT(gateway.network->searchTargets,
                ElementsAre("urn:schemas-upnp-org:service:WANIPConnection:2",
                            "urn:schemas-upnp-org:service:WANIPConnection:1",
                            "urn:schemas-upnp-org:service:WANPPPConnection:1",
                            "urn:schemas-upnp-org:device:InternetGatewayDevice:2",
                            "urn:schemas-upnp-org:device:InternetGatewayDevice:1"));
  }
}

// The router's entry for the external port, as GetSpecificPortMappingEntry answers it.
struct Entry {
  // The defaults describe an entry that needs no change, so a case overrides at most one field.
  std::string client = kLAN;
  std::string port = "8443";
  // With nullopt the element is left out of the router's answer, which is a different case from
  // one that reads "0".
  std::optional<std::string> enabled = "1";
  std::optional<std::string> lease = "0";
};

// With 3600 s recorded, 3000 s left is kept and the outcome carries the recorded 3600, not the
// 3000; 1800 s left is already renewed. With nothing recorded the outcome takes the router's own
// figure, so "+3000" gives 3000.
TEST(AgentUPnPGateway, ReconcilesTheRouterEntry) {
  struct Case {
    const char* name;
    std::optional<Entry> entry;  // none: the router answers 714
    std::optional<std::int64_t> previousLease;
    // The result, the lease in seconds, and whether an existing entry was renewed. A renewal still
    // reports ok, so the flag is what tells it from an entry left alone.
    Outcome expected;
    std::vector<std::string> actions;
  };
  const std::vector<std::string> lookOnly{"GetSpecificPortMappingEntry"};
  // Shared by new mappings and renewals: a renewal is another AddPortMapping over the existing
  // entry, with no delete first.
  const std::vector<std::string> add{"GetSpecificPortMappingEntry", "AddPortMapping"};
  // For an entry that is disabled or points to another client or port. The add is expected even
  // though the handler below refuses the delete.
  const std::vector<std::string> replace{"GetSpecificPortMappingEntry", "DeletePortMapping", "AddPortMapping"};
  const Case cases[] = {
      {"no entry: added", std::nullopt, std::nullopt, {AgentUPnPResult::added, 0, false}, add},
      {"permanent entry recorded as permanent", Entry{}, 0, {AgentUPnPResult::ok, 0, false}, lookOnly},
      {"permanent entry, nothing recorded", Entry{}, std::nullopt, {AgentUPnPResult::ok, 0, false}, lookOnly},
      {"3000 s left: kept", Entry{.lease = "3000"}, 3600, {AgentUPnPResult::ok, 3600, false}, lookOnly},
      {"3000 s left, nothing recorded", Entry{.lease = "+3000"}, std::nullopt, {AgentUPnPResult::ok, 3000, false}, lookOnly},
      {"1000 s left: renewed", Entry{.lease = "1000"}, 3600, {AgentUPnPResult::ok, 0, true}, add},
      {"1800 s left: renewed", Entry{.lease = "1800"}, 3600, {AgentUPnPResult::ok, 0, true}, add},
      {"no lease reported although one was recorded", Entry{.lease = std::nullopt}, 3600, {AgentUPnPResult::ok, 0, true}, add},
      {"a lease that is no number counts as none", Entry{.lease = "soon"}, std::nullopt, {AgentUPnPResult::ok, 0, false}, lookOnly},
      {"enabled absent or written as true", Entry{.enabled = std::nullopt}, 0, {AgentUPnPResult::ok, 0, false}, lookOnly},
      {"enabled TRUE", Entry{.enabled = "TRUE"}, 0, {AgentUPnPResult::ok, 0, false}, lookOnly},
      {"disabled entry", Entry{.enabled = "0"}, 0, {AgentUPnPResult::replaced, 0, false}, replace},
      {"another LAN client", Entry{.client = "192.168.1.30"}, 0, {AgentUPnPResult::replaced, 0, false}, replace},
      {"another internal port", Entry{.port = "443"}, 0, {AgentUPnPResult::replaced, 0, false}, replace},
      {"port written with a leading zero is another port", Entry{.port = "08443"}, 0, {AgentUPnPResult::replaced, 0, false}, replace},
  };
  for (const auto& c : cases) {
    Gateway gateway;
    gateway.network->soapHandler = [&](const std::string& action, const ScriptedUPnPNetwork::Arguments&) {
      if (action == "GetSpecificPortMappingEntry") {
        // Error 714 is the router's way of saying that it has no such entry; SOAP faults travel
        // with HTTP 500.
        if (!c.entry) return ScriptedUPnPNetwork::answer(500, {{"errorCode", "714"}});
        std::vector<std::pair<std::string, std::string>> leaves{{"NewInternalClient", c.entry->client},
                                                                {"NewInternalPort", c.entry->port}};
        if (c.entry->enabled) leaves.emplace_back("NewEnabled", *c.entry->enabled);
        if (c.entry->lease) leaves.emplace_back("NewLeaseDuration", *c.entry->lease);
        return ScriptedUPnPNetwork::answer(200, leaves);
      }
      if (action == "DeletePortMapping") return Response{500, {}};  // ignored either way
      // Adds succeed at the first attempt, which asks for lease 0, so added, renewed and replaced
      // outcomes all carry 0.
      return ScriptedUPnPNetwork::answer(200, {});
    };
    const Service service{kWANIP, "http://192.168.1.1:5000/ctl"};
    // The service is passed in, so no discovery has to be scripted.
    EXPECT_EQ(gateway.mapper.reconcile(service, kLAN, c.previousLease), c.expected) << c.name;
    EXPECT_EQ(gateway.actions(), c.actions) << c.name;
  }
}

// Compares the full text of both requests. This pins the argument order, which handlers that look
// arguments up by name cannot see.
TEST(AgentUPnPGateway, SendsTheMappingArgumentsInOrder) {
  Gateway gateway;
  gateway.network->soapHandler = [](const std::string& action, const ScriptedUPnPNetwork::Arguments&) {
    // The lookup is refused without an error code; the AddPortMapping expected below shows that
    // this too is taken as no entry.
    return ScriptedUPnPNetwork::answer(action == "GetSpecificPortMappingEntry" ? 500 : 200, {});
  };
  gateway.mapper.reconcile(Service{kWANIP, "http://192.168.1.1:5000/ctl"}, kLAN, std::nullopt);
  EXPECT_THAT(gateway.network->exchanges(),
              ElementsAre("GetSpecificPortMappingEntry NewRemoteHost=&NewExternalPort=8443&NewProtocol=TCP",
                          "AddPortMapping NewRemoteHost=&NewExternalPort=8443&NewProtocol=TCP&NewInternalPort=8443&"
                          "NewInternalClient=192.168.1.20&NewEnabled=1&NewPortMappingDescription=Kestrova HTTPS&"
                          "NewLeaseDuration=0"));
}

// addMapping first asks for lease 0 and, when refused, once more for 3600 s. The retry does not
// depend on code 725, as the cases whose first refusal has no code show. If both fail, the error
// takes its details from the second answer, then from the first, and otherwise prints "?".
TEST(AgentUPnPGateway, FallsBackToAnHourLeaseAndReportsADoubleRefusal) {
  using Leaves = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    // Sent with HTTP 500; an empty list is a refusal that gives no details.
    Leaves firstRefusal;
    std::optional<Leaves> secondRefusal;  // none: the second attempt succeeds
    std::string expected;                 // the lease, or the error message
  };
  const Case cases[] = {
      {"lease 0 refused with 725", {{"errorCode", "725"}, {"errorDescription", "OnlyPermanentLeasesSupported"}}, std::nullopt,
       "3600"},
      {"both refused: the second answer's details",
       {{"errorCode", "725"}, {"errorDescription", "OnlyPermanentLeasesSupported"}},
       Leaves{{"errorCode", "718"}, {"errorDescription", "ConflictInMappingEntry"}},
       "AddPortMapping refused (error 718: ConflictInMappingEntry)"},
      {"the second answer has none: the first's", {{"errorCode", "725"}, {"errorDescription", "NoPermanent"}}, Leaves{},
       "AddPortMapping refused (error 725: NoPermanent)"},
      {"a code without a description", {}, Leaves{{"errorCode", "501"}}, "AddPortMapping refused (error 501)"},
      {"neither", {}, Leaves{}, "AddPortMapping refused (error ?)"},
  };
  for (const auto& c : cases) {
    Gateway gateway;
    int attempts = 0;
    std::vector<std::string> leases;
    gateway.network->soapHandler = [&](const std::string&, const ScriptedUPnPNetwork::Arguments& arguments) {
      leases.push_back(arguments.at("NewLeaseDuration"));
      // From the second call on, nullopt means accepted, while an empty list is still a refusal.
      if (attempts++ == 0) return ScriptedUPnPNetwork::answer(500, c.firstRefusal);
      if (!c.secondRefusal) return ScriptedUPnPNetwork::answer(200, {});
      return ScriptedUPnPNetwork::answer(500, *c.secondRefusal);
    };
    std::string outcome;
    try {
      // The returned lease is turned into text so that one expected string serves both success and
      // failure.
      outcome = std::to_string(gateway.mapper.addMapping(Service{kWANIP, "http://192.168.1.1/ctl"}, kLAN));
    } catch (const AgentUPnPError& error) {
      outcome = error.what();
    }
    EXPECT_EQ(outcome, c.expected) << c.name;
    // Two attempts in each case: a double refusal must not lead to a third.
    EXPECT_THAT(leases, ElementsAre("0", "3600")) << c.name;
  }
}

}  // namespace agent_u_pn_p_gateway_test
}  // namespace kestrova
