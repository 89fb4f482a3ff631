/*
 * Checks how AgentEndpointCalculator turns host names, addresses and ready URLs into a short
 * ordered list of pairing endpoints, and the address rules beneath it. The sources are function
 * members, which a helper replaces with fixed lists, so no result depends on the machine's own
 * interfaces. The other tests call the static rules directly with text or made-up interface
 * entries.
 */
#include <gtest/gtest.h>

#include "agent/pairing/AgentEndpointCalculator.h"

namespace kestrova {
namespace agent_endpoint_calculator_test {

using Kind = DirectPairingEndpointKind;
using Endpoints = std::vector<DirectPairingEndpoint>;

// A calculator on port 8443 whose sources are only what a case gives.
AgentEndpointCalculator calculator(std::optional<std::string> hostName, std::vector<std::string> lan,
                                   std::vector<std::string> configured = {}, std::vector<std::string> dynamic = {},
                                   std::vector<std::string> ipv6 = {}) {
  AgentEndpointCalculator result;
  result.httpsPort = 8443;
  result.publicEndpoints = std::move(configured);
  // The functions outlive this call, so each captures its value by copy and not by reference to a
  // parameter.
  result.localHostName = [hostName] { return hostName; };
  result.lanIPv4Addresses = [lan] { return lan; };
  result.dynamicPublicEndpoints = [dynamic] { return dynamic; };
  result.globalIPv6Addresses = [ipv6] { return ipv6; };
  return result;
}

TEST(AgentEndpointCalculator, OrdersSourcesAndKeepsTheFirstOfferOfEachURL) {
  struct Case {
    const char* name;
    AgentEndpointCalculator calculator;
    std::vector<std::string> extraHosts;
    Endpoints expected;
  };
  const Case cases[] = {
      {"host name first, then LAN, then public", calculator("Studio", {"192.168.1.10"}, {"https://example.org:9000"}, {"https://203.0.113.5:8443"}, {"2a00::1"}), {"files.example.net"},
       {{Kind::lan, "https://Studio.local:8443"}, {Kind::lan, "https://192.168.1.10:8443"},
        {Kind::publicInternet, "https://example.org:9000"}, {Kind::publicInternet, "https://203.0.113.5:8443"},
        {Kind::publicInternet, "https://[2a00::1]:8443"}, {Kind::publicInternet, "https://files.example.net:8443"}}},
      {"only the first three LAN entries, a duplicate still uses its place",
       calculator(std::nullopt, {"10.0.0.1", "10.0.0.1", "10.0.0.2", "10.0.0.3"}), {},
       {{Kind::lan, "https://10.0.0.1:8443"}, {Kind::lan, "https://10.0.0.2:8443"}}},
      {"a blank LAN entry uses its place too", calculator(std::nullopt, {" ", "10.0.0.1", "10.0.0.2", "10.0.0.3"}), {},
       {{Kind::lan, "https://10.0.0.1:8443"}, {Kind::lan, "https://10.0.0.2:8443"}}},
      {"plain http dropped, HTTPS in capitals kept",
       calculator(std::nullopt, {}, {"http://example.org:80", "HTTPS://example.org:9000"}), {},
       {{Kind::publicInternet, "HTTPS://example.org:9000"}}},
      {"letter case does not make a second endpoint; the earlier kind stays",
       calculator("studio", {}), {"STUDIO.local", "Studio.Local"},
       {{Kind::lan, "https://studio.local:8443"}}},
      {"IPv6 hosts bracketed once, blanks trimmed, blank hosts dropped", calculator(std::nullopt, {}),
       {" fe80::1 ", "[2a00::2]", "", "  "},
       {{Kind::publicInternet, "https://[fe80::1]:8443"}, {Kind::publicInternet, "https://[2a00::2]:8443"}}},
      {"only two global IPv6 addresses", calculator(std::nullopt, {}, {}, {}, {"2a00::1", "2a00::2", "2a00::3"}), {},
       {{Kind::publicInternet, "https://[2a00::1]:8443"}, {Kind::publicInternet, "https://[2a00::2]:8443"}}},
      {"no host name and no addresses: nothing", calculator(std::nullopt, {}), {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.calculator.endpoints(c.extraHosts), c.expected) << c.name;
}

TEST(AgentEndpointCalculator, NeverGivesMoreThanEightAndDropsTheExtraHostsFirst) {
  // The host name, three LAN addresses, two configured URLs, one dynamic URL and two IPv6
  // addresses already make nine. Eight fit, so the list ends at the first IPv6 address, and the
  // second one and both extra hosts are cut.
  const auto many = calculator("studio", {"10.0.0.1", "10.0.0.2", "10.0.0.3"},
                               {"https://a.example:1", "https://b.example:1"}, {"https://c.example:1"},
                               {"2a00::1", "2a00::2"});
  const auto result = many.endpoints({"d.example", "e.example"});
  ASSERT_EQ(result.size(), AgentEndpointCalculator::maximumEndpoints);
  EXPECT_EQ(result.back().url, "https://[2a00::1]:8443");
  for (const auto& endpoint : result) {
    EXPECT_EQ(endpoint.url.find("d.example"), std::string::npos);
    EXPECT_EQ(endpoint.url.find("2a00::2"), std::string::npos);
  }
}

TEST(AgentEndpointCalculator, HostNamesBecomeMDNSHostsOnlyWhenTheyAreLabels) {
  // A name must be a single DNS label once outer blanks are trimmed: ASCII letters, digits and
  // inner hyphens, 63 characters at most. A dotted name is refused, not shortened. The literal
  // with the hex escapes is split because the "d" would otherwise be read as another hex digit.
  const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
      {"Studio-Mac", "Studio-Mac.local"},
      {"  studio\n", "studio.local"},
      {std::string(63, 'a'), std::string(63, 'a') + ".local"},
      {std::string(64, 'a'), std::nullopt},
      {"-studio", std::nullopt},
      {"studio-", std::nullopt},
      {"studio_mac", std::nullopt},
      {"studio mac", std::nullopt},
      {"studio.example.com", std::nullopt},
      {"st\xC3\xBC" "dio", std::nullopt},
      {"   ", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& [name, expected] : cases) {
    EXPECT_EQ(AgentEndpointCalculator::mDNSHost(name), expected) << name.value_or("<none>");
  }
}

TEST(AgentEndpointCalculator, AddressRules) {
  // Global addresses lie in 2000::/3, so 3fff::1 passes and 4000::1 does not. Some blocks inside
  // that range are still refused: 2002::1 is 6to4, 2001::1 is Teredo and 2001:db8::1 is for
  // documentation. As 2001:470::1 passes, looking at the first group alone would not do. A zone
  // such as %en0 does not change the answer.
  const std::pair<const char*, bool> globalIPv6[] = {
      {"2a00::1", true},  {"2001:470::1", true}, {"2a00::1%en0", true}, {"2002::1", false},
      {"2001::1", false}, {"2001:db8::1", false}, {"fe80::1", false},   {"fd00::1", false},
      {"::1", false},     {"3fff::1", true},      {"4000::1", false},   {"not an address", false},
  };
  for (const auto& [text, expected] : globalIPv6) EXPECT_EQ(AgentEndpointCalculator::isGlobalIPv6(text), expected) << text;

  const std::pair<const char*, bool> publicIPv4[] = {
      {"203.0.113.5", true},   {"172.32.0.1", true},    {"100.128.0.1", true},    {"10.1.2.3", false},
      {"172.20.0.1", false},   {"192.168.1.1", false},  {"100.64.0.1", false},    {"169.254.1.1", false},
      {"127.0.0.1", false},    {"0.1.2.3", false},      {"224.0.0.1", false},     {"255.255.255.255", false},
      {"203.0.113", false},    {"::ffff:8.8.8.8", false},
  };
  for (const auto& [text, expected] : publicIPv4) EXPECT_EQ(AgentEndpointCalculator::isPublicIPv4(text), expected) << text;

  EXPECT_EQ(AgentEndpointCalculator::ipv4Octets("172.16.254.1"), (std::array<int, 4>{172, 16, 254, 1}));
  // A leading zero is refused because the form is ambiguous: inet_aton, for one, reads such a part
  // as octal.
  EXPECT_EQ(AgentEndpointCalculator::ipv4Octets("1.2.3.04"), std::nullopt);
  EXPECT_EQ(AgentEndpointCalculator::httpsURL(" fe80::1 ", 8443), "https://[fe80::1]:8443");
  EXPECT_EQ(AgentEndpointCalculator::httpsURL("\t", 8443), std::nullopt);
  // Blanks around a host are trimmed, but one inside it makes the host unusable and gives no URL.
  EXPECT_EQ(AgentEndpointCalculator::httpsURL("a host", 8443), std::nullopt);
}

TEST(AgentEndpointCalculator, PrivateLANAddressesKeepTheTraysOrder) {
  const auto v4 = [](const char* interface, const char* address) {
    return InterfaceAddressEntry{interface, InterfaceAddressFamily::ipv4, address, true, false};
  };
  const std::vector<InterfaceAddressEntry> interfaces = {
      v4("wlan0", "192.168.1.30"), v4("eth0", "203.0.113.9"), v4("docker0", "172.17.0.1"), v4("eth0", "10.0.0.5"),
  };
  EXPECT_EQ(AgentEndpointCalculator::privateLANIPv4(interfaces),
            (std::vector<std::string>{"10.0.0.5", "192.168.1.30", "172.17.0.1"}));
}

}  // namespace agent_endpoint_calculator_test
}  // namespace kestrova
