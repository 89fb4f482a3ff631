/*
 * Pins the first classification of an endpoint, which works on the text or parsed URL alone and
 * carries no probe. One table fixes the host, port, status and recommended path for each form of
 * address, a second fixes the summary, the state of the five checks and the advice shown, and the
 * last test holds the text and URLComponents overloads of evaluate to the same answer. The order
 * of the checks matters, because the tests read them by index.
 */
#include <gtest/gtest.h>

#include "phone/connectivity/DirectRoutingDiagnostics.h"
#include "platform/net/URLComponents.h"

namespace kestrova {
namespace direct_routing_diagnostics_test {

using Status = DirectRoutingStatus;
using Path = DirectRoutingRecommendedPath;
using State = DirectRoutingCheckState;

// A fixed instant is passed in, so updatedAt can be compared exactly.
const Date now = dates::fromWholeSeconds(1'780'000'000);

// Returns the names in list order, so a reordered list fails the comparison as well.
std::vector<std::string> namesOf(const DirectRoutingDiagnostic& diagnostic) {
  std::vector<std::string> names;
  for (const auto& check : diagnostic.checks) names.push_back(check.name);
  return names;
}

// Port and scheme do not influence the class of a valid HTTP or HTTPS endpoint; the host does.
// Other schemes and text that gives no usable host end as invalidEndpoint.
TEST(DirectRoutingDiagnostics, ClassifiesTheEndpointByItsHostAlone) {
  struct Case {
    const char* text;
    // The endpoint after trimming the white space around it; spelling and letter case are
    // otherwise kept as typed.
    const char* endpoint;
    std::optional<std::string> host;
    // Falls back to the scheme's default, 80 for http and 443 for https. The ftp row has no such
    // default and stays nullopt.
    std::optional<std::int64_t> port;
    Status status;
    Path path;
  };
  const Case cases[] = {
      {" \n http://192.168.1.10:18766\t", "http://192.168.1.10:18766", "192.168.1.10", 18766, Status::lanDirect, Path::sameWiFiLan},
      {"http://Mac.local", "http://Mac.local", "Mac.local", 80, Status::lanDirect, Path::sameWiFiLan},
      {"http://Mac.local.", "http://Mac.local.", "Mac.local.", 80, Status::unresolvedHostname, Path::verifyDNS},
      {"https://[fe80::1%25en0]:18766", "https://[fe80::1%25en0]:18766", "fe80::1", 18766, Status::lanDirect, Path::sameWiFiLan},
      {"http://[fd12::3]", "http://[fd12::3]", "fd12::3", 80, Status::lanDirect, Path::sameWiFiLan},
      {"https://[2001:db8::5]", "https://[2001:db8::5]", "2001:db8::5", 443, Status::internetDirectCandidate, Path::directIPv6},
      {"http://[ff02::1]", "http://[ff02::1]", "ff02::1", 80, Status::unresolvedHostname, Path::verifyDNS},
      {"http://[::ffff:192.168.1.10]", "http://[::ffff:192.168.1.10]", "::ffff:192.168.1.10", 80, Status::unresolvedHostname, Path::verifyDNS},
      {"http://172.31.255.1", "http://172.31.255.1", "172.31.255.1", 80, Status::lanDirect, Path::sameWiFiLan},
      {"http://169.254.3.4", "http://169.254.3.4", "169.254.3.4", 80, Status::lanDirect, Path::sameWiFiLan},
      {"http://172.32.0.1", "http://172.32.0.1", "172.32.0.1", 80, Status::internetDirectCandidate, Path::publicIPv4PortForward},
      {"http://100.64.0.1", "http://100.64.0.1", "100.64.0.1", 80, Status::internetDirectCandidate, Path::publicIPv4PortForward},
      {"HTTP://203.0.113.7", "HTTP://203.0.113.7", "203.0.113.7", 80, Status::internetDirectCandidate, Path::publicIPv4PortForward},
      {"http://127.4.5.6", "http://127.4.5.6", "127.4.5.6", 80, Status::unusableClientEndpoint, Path::fixEndpoint},
      {"http://LOCALHOST:18766", "http://LOCALHOST:18766", "LOCALHOST", 18766, Status::unusableClientEndpoint, Path::fixEndpoint},
      {"http://[::1]", "http://[::1]", "::1", 80, Status::unusableClientEndpoint, Path::fixEndpoint},
      {"http://0.0.0.0:18766", "http://0.0.0.0:18766", "0.0.0.0", 18766, Status::unusableClientEndpoint, Path::fixEndpoint},
      {"http://[::]:18766", "http://[::]:18766", "::", 18766, Status::unusableClientEndpoint, Path::fixEndpoint},
      {"http://00.0.0.0", "http://00.0.0.0", "00.0.0.0", 80, Status::unusableClientEndpoint, Path::fixEndpoint},
      {"http://999.1.1.1", "http://999.1.1.1", "999.1.1.1", 80, Status::unresolvedHostname, Path::verifyDNS},
      {"http://1.2.3", "http://1.2.3", "1.2.3", 80, Status::unresolvedHostname, Path::verifyDNS},
      {"ftp://192.168.1.10", "ftp://192.168.1.10", "192.168.1.10", std::nullopt, Status::invalidEndpoint, Path::fixEndpoint},
      {"http://", "http://", "", std::nullopt, Status::invalidEndpoint, Path::fixEndpoint},
      {"", "", std::nullopt, std::nullopt, Status::invalidEndpoint, Path::fixEndpoint},
      {"192.168.1.10:18766", "192.168.1.10:18766", std::nullopt, std::nullopt, Status::invalidEndpoint, Path::fixEndpoint},
      {"http://mac:99999", "http://mac:99999", std::nullopt, std::nullopt, Status::invalidEndpoint, Path::fixEndpoint},
  };
  for (const auto& c : cases) {
    const auto diagnostic = DirectRoutingDiagnostics::evaluate(c.text, now);
    EXPECT_EQ(diagnostic.endpoint, c.endpoint) << c.text;
    EXPECT_EQ(diagnostic.host, c.host) << c.text;
    EXPECT_EQ(diagnostic.port, c.port) << c.text;
    EXPECT_EQ(diagnostic.status, c.status) << c.text;
    EXPECT_EQ(diagnostic.recommendedPath, c.path) << c.text;
    EXPECT_EQ(diagnostic.probe, std::nullopt) << c.text;
    EXPECT_EQ(diagnostic.updatedAt, now) << c.text;
    // An invalid endpoint has nothing to check route by route and gets one entry; each other class
    // gets the same five in the same order.
    const auto expectedNames = c.status == Status::invalidEndpoint
                                   ? std::vector<std::string>{"endpoint"}
                                   : std::vector<std::string>{"lan", "ipv6", "manualPort", "portMapping", "relay"};
    EXPECT_EQ(namesOf(diagnostic), expectedNames) << c.text;
  }
}

// Covers one endpoint for each kind of host, since loopback and unspecified addresses share a
// status and path but need different advice.
TEST(DirectRoutingDiagnostics, TellsEachKindOfHostInItsOwnWords) {
  struct Case {
    const char* text;
    const char* summary;
    std::array<State, 5> states;  // lan, ipv6, manualPort, portMapping, relay
    const char* lanMessage;
  };
  // The states show what each class claims. Only the LAN row passes its lan check; internet
  // addresses are merely candidates, and a hostname stays unknown because its address has not been
  // looked up. portMapping is notImplemented throughout, and relay asks for action in the LAN row
  // alone, where remote access is ruled out.
  const Case cases[] = {
      {"http://192.168.1.10:18766",
       "This endpoint is a LAN-only direct route. It should work on the same Wi-Fi, but not from mobile data or remote networks.",
       {State::passed, State::notChecked, State::notChecked, State::notImplemented, State::requiresUserAction},
       "Private, link-local, or .local addresses are expected for same-Wi-Fi MVP access."},
      {"https://[2001:db8::5]",
       "This endpoint is a global IPv6 direct-route candidate. Reachability still depends on carrier, router, and the computer's firewall policy.",
       {State::candidate, State::candidate, State::notChecked, State::notImplemented, State::notChecked},
       "Same-Wi-Fi route classification for the configured computer endpoint."},
      {"http://203.0.113.7",
       "This endpoint is a public IPv4 direct-route candidate. It requires a router port forward or successful NAT mapping to the computer.",
       {State::candidate, State::notChecked, State::requiresUserAction, State::notImplemented, State::notChecked},
       "Same-Wi-Fi route classification for the configured computer endpoint."},
      {"http://127.4.5.6", "Loopback endpoints only reach the iPhone itself, not the computer.",
       {State::blocked, State::notChecked, State::notChecked, State::notImplemented, State::notChecked},
       "Replace localhost/127.0.0.1/::1 with the computer's Wi-Fi IP, global IPv6 address, or a public routed endpoint."},
      {"http://[::]:18766", "Unspecified bind addresses are server listen addresses, not client endpoints.",
       {State::blocked, State::notChecked, State::notChecked, State::notImplemented, State::notChecked},
       "Use the concrete computer address shown by the tray instead of 0.0.0.0 or ::."},
      {"http://1.2.3",
       "This endpoint is a hostname. DNS and reachability must be probed before claiming direct external access.",
       {State::unknown, State::notChecked, State::notChecked, State::notImplemented, State::notChecked},
       "A hostname may resolve to LAN, IPv6, or public IPv4. This MVP records the uncertainty instead of guessing."},
  };
  for (const auto& c : cases) {
    const auto diagnostic = DirectRoutingDiagnostics::evaluate(c.text, now);
    EXPECT_EQ(diagnostic.summary, c.summary) << c.text;
    // Must stop the test on a mismatch, as the lines after it index the list up to 4.
    ASSERT_EQ(diagnostic.checks.size(), 5u) << c.text;
    // The index is printed right after the URL, so a failure ending in 2 means the manualPort
    // check.
    for (std::size_t index = 0; index < 5; ++index) EXPECT_EQ(diagnostic.checks[index].state, c.states[index]) << c.text << index;
    EXPECT_EQ(diagnostic.checks[0].message, c.lanMessage) << c.text;
  }
  // Index 1 is ipv6; its text is specific to a global IPv6 host.
  EXPECT_EQ(DirectRoutingDiagnostics::evaluate("https://[2001:db8::5]", now).checks[1].message,
            "Global IPv6 can support direct external access when inbound traffic to the computer's port is allowed.");
  // For public IPv4, manualPort and portMapping carry their own texts; the hostname below shows
  // the general portMapping text for comparison.
  const auto publicIPv4 = DirectRoutingDiagnostics::evaluate("http://203.0.113.7", now);
  EXPECT_EQ(publicIPv4.checks[2].message, "Verify that the router forwards this TCP port to the computer and the computer's firewall allows it.");
  EXPECT_EQ(publicIPv4.checks[3].message, "Automatic UPnP/NAT-PMP/PCP mapping is not implemented in this MVP diagnostic yet.");
  EXPECT_EQ(DirectRoutingDiagnostics::evaluate("http://1.2.3", now).checks[3].message,
            "UPnP, NAT-PMP, and PCP mapping probes are not implemented in this MVP.");

  // Two different reasons for the same status: ftp parses as a URL but has the wrong scheme, while
  // the empty text does not count as a URL at all.
  EXPECT_EQ(DirectRoutingDiagnostics::evaluate("ftp://192.168.1.10", now).summary,
            "Computer endpoint is not a valid HTTP(S) endpoint.");
  const auto empty = DirectRoutingDiagnostics::evaluate("", now);
  EXPECT_EQ(empty.summary, "Computer endpoint is not a valid URL.");
  EXPECT_EQ(empty.checks[0].state, State::blocked);
}

// Both overloads must give equal diagnoses, including the endpoint text, so the parsed form has to
// reproduce the URL as it was written.
TEST(DirectRoutingDiagnostics, ParsedAndTextEndpointsAgree) {
  // Each text must parse, because the result is dereferenced below. The ftp one does, and so
  // compares the two overloads on a rejected scheme too.
  for (const char* text : {"https://[2001:db8::5]:18766", "http://Mac.local", "ftp://192.168.1.10"}) {
    EXPECT_EQ(DirectRoutingDiagnostics::evaluate(*URLComponents::parse(text), now),
              DirectRoutingDiagnostics::evaluate(text, now))
        << text;
  }
}

}  // namespace direct_routing_diagnostics_test
}  // namespace kestrova
