/*
 * Checks how a routing diagnosis changes as facts arrive after the first classification.
 * DirectRoutingDiagnostics::evaluate gives a starting value from the endpoint text,
 * withEndpointProbe returns a new value with the probe's outcome folded in, and
 * withResponseAuthentication adds, replaces or drops one further check. The order of the checks
 * list is part of what is asserted: a check that gets a new result leaves its place and is
 * appended at the end. The JSON tests then send such values through the writer and back, and pin
 * which defect gives which kind of error.
 */
#include <gtest/gtest.h>

#include "phone/connectivity/DirectRoutingDiagnostics.h"
#include "core/transport/DirectLanEncryptedTransportConfig.h"
#include "core/transport/DirectMacIdentity.h"
#include "platform/json/JsonParser.h"
#include "platform/json/JsonWriter.h"

namespace kestrova {
namespace direct_routing_diagnostic_test {

using Status = DirectRoutingStatus;
using Path = DirectRoutingRecommendedPath;
using State = DirectRoutingCheckState;
using ProbeStatus = DirectRoutingProbeStatus;
using Transport = DirectRoutingProbeTransport;

// 1,780,000,000 seconds is 2026-05-28T20:26:40Z, which the JSON round trip spells out as
// updatedAt, so a change here needs the same change in that string.
const Date t0 = dates::fromWholeSeconds(1'780'000'000);
// Differs from t0 so that an updatedAt of t1 can only come from the probe's time, not from the
// evaluation's.
const Date t1 = t0 + std::chrono::seconds(30);

// Keeps the list order, so comparing the result tests the position of the checks as well as their
// presence.
std::vector<std::string> namesOf(const DirectRoutingDiagnostic& diagnostic) {
  std::vector<std::string> names;
  for (const auto& check : diagnostic.checks) names.push_back(check.name);
  return names;
}

// The result refers into the diagnostic, which must therefore outlive it. The fallback is static
// for the same reason, and its odd name makes a failed comparison show that the check was absent
// instead of crashing the test.
const DirectRoutingCheck& checkNamed(const DirectRoutingDiagnostic& diagnostic, const std::string& name) {
  for (const auto& check : diagnostic.checks) {
    if (check.name == name) return check;
  }
  static const DirectRoutingCheck missing{"<missing>", State::unknown, ""};
  return missing;
}

// The 502 and the error fields stay the same whatever the status, even for a reachable probe, so
// the expectations below show that the outcome follows from status and transport and not from
// these numbers.
DirectRoutingProbe probeOf(ProbeStatus status, Transport transport = Transport::direct) {
  return DirectRoutingProbe{status, 502, "NSURLErrorDomain", -1004, transport, "probe said so"};
}

// A network error keeps the status but, for the two internet candidates, moves the recommended
// path to relayRequired, while a LAN endpoint keeps sameWiFiLan.
TEST(DirectRoutingDiagnosticProbe, NetworkErrorsBlockTheRouteTheAddressPromised) {
  struct Case {
    const char* endpoint;
    Status status;
    Path path;
    const char* prefix;
    std::vector<std::string> names;
  };
  // The name lists show which checks were rewritten. For public IPv4 the list starts as lan, ipv6,
  // manualPort, portMapping, relay; manualPort and relay get new results and so end up behind
  // endpointProbe. For IPv6 it is ipv6 and relay that move, and for the LAN endpoint none does.
  const Case cases[] = {
      {"http://192.168.1.10:18766", Status::lanDirect, Path::sameWiFiLan,
       "Endpoint probe could not reach the computer's origin from this device/network. ",
       {"lan", "ipv6", "manualPort", "portMapping", "relay", "endpointProbe"}},
      {"http://203.0.113.7:18766", Status::internetDirectCandidate, Path::relayRequired,
       "Endpoint probe could not reach the public IPv4 computer origin from this device/network. Configure "
       "router/upstream port forwarding or use Kestrova Relay. ",
       {"lan", "ipv6", "portMapping", "endpointProbe", "manualPort", "relay"}},
      {"https://[2001:db8::5]", Status::internetDirectCandidate, Path::relayRequired,
       "Endpoint probe could not reach the IPv6 computer origin from this device/network. Allow inbound IPv6 to the computer's "
       "port or use Kestrova Relay. ",
       {"lan", "manualPort", "portMapping", "endpointProbe", "ipv6", "relay"}},
  };
  for (const auto& c : cases) {
    const auto diagnosis = DirectRoutingDiagnostics::evaluate(c.endpoint, t0);
    // A copy taken before the probe, to show below that withEndpointProbe leaves the value it is
    // called on unchanged.
    const auto before = diagnosis;
    const auto probed = diagnosis.withEndpointProbe(probeOf(ProbeStatus::networkError), t1);
    EXPECT_EQ(diagnosis, before) << c.endpoint;
    EXPECT_EQ(probed.status, c.status) << c.endpoint;
    EXPECT_EQ(probed.recommendedPath, c.path) << c.endpoint;
    // The prefix ends in a space because the earlier summary follows it directly, so the user
    // still sees what kind of endpoint it was.
    EXPECT_EQ(probed.summary, c.prefix + diagnosis.summary) << c.endpoint;
    EXPECT_EQ(namesOf(probed), c.names) << c.endpoint;
    // The check's message is the probe's own message, carried over word for word.
    EXPECT_EQ(checkNamed(probed, "endpointProbe"), (DirectRoutingCheck{"endpointProbe", State::blocked, "probe said so"}));
    EXPECT_EQ(probed.probe, probeOf(ProbeStatus::networkError));
    EXPECT_EQ(probed.updatedAt, t1);
  }
  // The loop compares names only, so the state and text of the checks that moved are looked at
  // here.
  const auto publicIPv4 = DirectRoutingDiagnostics::evaluate("http://203.0.113.7", t0).withEndpointProbe(
      probeOf(ProbeStatus::networkError), t1);
  EXPECT_EQ(checkNamed(publicIPv4, "manualPort").state, State::blocked);
  EXPECT_EQ(checkNamed(publicIPv4, "relay").message,
            "Direct public IPv4 was blocked or unreachable. Use Kestrova Relay, change the router WAN path, or "
            "configure a reachable upstream port forward.");
  const auto globalIPv6 = DirectRoutingDiagnostics::evaluate("https://[2001:db8::5]", t0).withEndpointProbe(
      probeOf(ProbeStatus::networkError), t1);
  EXPECT_EQ(checkNamed(globalIPv6, "ipv6"),
            (DirectRoutingCheck{"ipv6", State::blocked,
                                "The global IPv6 endpoint probe failed; carrier, router, or the computer's firewall policy may "
                                "be blocking inbound access."}));
  EXPECT_EQ(checkNamed(globalIPv6, "relay").state, State::requiresUserAction);
}

// Goes through the remaining outcomes from one LAN diagnosis. A direct reachable probe puts its
// sentence before the old summary; the other rows replace the summary outright, because the old
// advice would no longer describe the result.
TEST(DirectRoutingDiagnosticProbe, EachOutcomeSetsTheProbeCheckAndTheSummary) {
  const auto lan = DirectRoutingDiagnostics::evaluate("http://192.168.1.10:18766", t0);
  struct Case {
    ProbeStatus status;
    Transport transport;
    State probeState;
    Status resultStatus;
    Path resultPath;
    std::string summary;
    std::optional<State> relayState;  // the "relay" check, when it moves last
  };
  // Transport decides as much as status does: reachable over direct keeps lanDirect, while
  // reachable over relay turns the same diagnosis into relayConnected. An exhausted quota also
  // counts as relayConnected, since the relay did answer, but both its checks ask for user action.
  const Case cases[] = {
      {ProbeStatus::reachable, Transport::relay, State::passed, Status::relayConnected, Path::relay,
       "Kestrova Relay reached the computer's origin from this device/network.", State::passed},
      {ProbeStatus::reachable, Transport::direct, State::passed, Status::lanDirect, Path::sameWiFiLan,
       "Endpoint probe reached the computer's origin from this device/network. " + lan.summary, std::nullopt},
      {ProbeStatus::unauthorized, Transport::direct, State::requiresUserAction, Status::lanDirect, Path::sameWiFiLan,
       "Endpoint probe reached the computer's origin, but the pairing token was rejected.", std::nullopt},
      {ProbeStatus::revoked, Transport::direct, State::requiresUserAction, Status::lanDirect, Path::sameWiFiLan,
       "Endpoint probe reached the computer's origin, but this device/token is revoked.", std::nullopt},
      {ProbeStatus::relayQuotaExceeded, Transport::relay, State::requiresUserAction, Status::relayConnected, Path::relay,
       "Kestrova Relay is reachable, but this tunnel has exhausted its relay quota.", State::requiresUserAction},
      {ProbeStatus::httpError, Transport::direct, State::blocked, Status::lanDirect, Path::sameWiFiLan,
       "Endpoint probe reached an HTTP service, but it did not behave like the Kestrova origin.", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto probed = lan.withEndpointProbe(probeOf(c.status, c.transport), t1);
    const std::string label(textOf(c.status));
    EXPECT_EQ(probed.status, c.resultStatus) << label;
    EXPECT_EQ(probed.recommendedPath, c.resultPath) << label;
    EXPECT_EQ(probed.summary, c.summary) << label;
    EXPECT_EQ(checkNamed(probed, "endpointProbe").state, c.probeState) << label;
    // With a relay result the relay check is rewritten after endpointProbe and so comes last;
    // without one, endpointProbe itself is the last entry.
    if (c.relayState) {
      EXPECT_EQ(probed.checks.back().name, "relay") << label;
      EXPECT_EQ(probed.checks.back().state, *c.relayState) << label;
    } else {
      EXPECT_EQ(probed.checks.back().name, "endpointProbe") << label;
    }
  }
  // Any diagnosis reached over the relay becomes a relay connection.
  const auto hostname = DirectRoutingDiagnostics::evaluate("http://1.2.3", t0)
                            .withEndpointProbe(probeOf(ProbeStatus::reachable, Transport::relay), t1);
  // 1.2.3 has three parts, so it is no IPv4 address and starts as an unresolved hostname; the
  // relay result overrides that status too.
  EXPECT_EQ(hostname.status, Status::relayConnected);
  EXPECT_EQ(hostname.checks.back(), (DirectRoutingCheck{"relay", State::passed,
                                                        "Relay fallback reached the computer's origin without storing file content."}));
}

// Folding in a probe twice must leave one endpointProbe check, not two, while the summary keeps
// the sentences of both.
TEST(DirectRoutingDiagnosticProbe, ASecondProbeReplacesTheFirstAndPrefixesAccumulate) {
  const auto lan = DirectRoutingDiagnostics::evaluate("http://192.168.1.10:18766", t0);
  // A message of its own tells the second probe's check apart from the first one's.
  auto second = probeOf(ProbeStatus::reachable);
  second.message = "second";
  const auto twice = lan.withEndpointProbe(probeOf(ProbeStatus::networkError), t0).withEndpointProbe(second, t1);
  // The newest sentence stands first: the success precedes the earlier failure, and the original
  // LAN summary closes the text.
  EXPECT_EQ(twice.summary,
            "Endpoint probe reached the computer's origin from this device/network. Endpoint probe could not reach the computer's "
            "origin from this device/network. " + lan.summary);
  EXPECT_EQ(namesOf(twice), (std::vector<std::string>{"lan", "ipv6", "manualPort", "portMapping", "relay", "endpointProbe"}));
  EXPECT_EQ(twice.checks.back(), (DirectRoutingCheck{"endpointProbe", State::passed, "second"}));
  EXPECT_EQ(twice.probe, second);

  // An invalid endpoint has a single check to begin with. The HTTP error replaces the summary and
  // adds endpointProbe, but the status stays invalidEndpoint.
  const auto invalid = DirectRoutingDiagnostics::evaluate("ftp://192.168.1.10", t0)
                           .withEndpointProbe(probeOf(ProbeStatus::httpError), t1);
  EXPECT_EQ(invalid.summary, "Endpoint probe reached an HTTP service, but it did not behave like the Kestrova origin.");
  EXPECT_EQ(namesOf(invalid), (std::vector<std::string>{"endpoint", "endpointProbe"}));
  EXPECT_EQ(invalid.status, Status::invalidEndpoint);
}

// The argument selects the result: a config with an identity key gives a passed check, one without
// it asks the user to pair again, and null means that there is no such check at all.
TEST(DirectRoutingDiagnosticResponseAuthentication, NamesThePinnedKeyOrAsksToPairAgain) {
  const Bytes identityKey(64, 0x42);
  const DirectLanEncryptedTransportConfig pinned(DirectTransportSessionID("session-1"), DeviceID("phone-1"),
                                                 DeviceID("mac-1"), Bytes(32, 0x01), Bytes(64, 0x07), identityKey);
  // The same pairing without the last two keys, which makes the missing identity key the reason
  // for the different outcome.
  const DirectLanEncryptedTransportConfig unpinned(DirectTransportSessionID("session-1"), DeviceID("phone-1"),
                                                   DeviceID("mac-1"), Bytes(32, 0x01));
  const auto lan = DirectRoutingDiagnostics::evaluate("http://192.168.1.10:18766", t0)
                       .withEndpointProbe(probeOf(ProbeStatus::reachable), t1);

  EXPECT_EQ(lan.withResponseAuthentication(nullptr), lan);
  // Applied twice to show that the check is replaced: the list grows by one entry, not by two.
  const auto signed_ = lan.withResponseAuthentication(&pinned).withResponseAuthentication(&pinned);
  EXPECT_EQ(namesOf(signed_).size(), lan.checks.size() + 1);
  EXPECT_EQ(signed_.checks.back(),
            (DirectRoutingCheck{"responseAuthentication", State::passed,
                                "Responses are signed by the computer identity key " + DirectMacIdentity::keyID(identityKey) +
                                    " (envelope v2)."}));
  // Starts from the signed value, so the passed check has to give way to the warning and must not
  // remain beside it.
  const auto unsigned_ = signed_.withResponseAuthentication(&unpinned);
  EXPECT_EQ(unsigned_.checks.back(),
            (DirectRoutingCheck{"responseAuthentication", State::requiresUserAction,
                                "unsigned responses: this pairing has no computer identity key, so Direct responses are not "
                                "signed by the computer. Re-pair to pin the computer identity key before using a Relay."}));
  EXPECT_EQ(namesOf(unsigned_).size(), lan.checks.size() + 1);
  // Null also removes a check set earlier, which brings back exactly the value from before
  // authentication.
  EXPECT_EQ(unsigned_.withResponseAuthentication(nullptr), lan);
  // Authentication touches the checks alone; the summary and the time still belong to the probe.
  EXPECT_EQ(signed_.summary, lan.summary);
  EXPECT_EQ(signed_.updatedAt, lan.updatedAt);
}

// Writing and reading share this format, as dates must be spelled and parsed in the same style for
// a round trip to give equal values.
const JsonFormat kFormat{JsonDateStyle::iso8601, false, true, false, false};

// Covers both stages, parsing the text and reading the typed value, so a JsonError from either one
// reaches the caller.
DirectRoutingDiagnostic decoded(const std::string& text) {
  const JsonValue document = JsonParser::parse(text);
  return JsonReader(document, kFormat).get<DirectRoutingDiagnostic>();
}

TEST(DirectRoutingDiagnosticJson, RoundTripsAndLeavesOutWhatIsAbsent) {
  // An empty endpoint has no host, port or probe, which makes it the shortest diagnosis to write
  // out in full.
  const auto invalid = DirectRoutingDiagnostics::evaluate("", t0);
  const std::string invalidText = JsonWriter::write(encodeJson(invalid, kFormat), kFormat);
  // Keys come out in alphabetical order without spaces, and absent values leave out their key
  // instead of writing null.
  EXPECT_EQ(invalidText,
            "{\"checks\":[{\"message\":\"" + invalid.checks[0].message +
                "\",\"name\":\"endpoint\",\"state\":\"blocked\"}],\"endpoint\":\"\",\"recommendedPath\":\"fixEndpoint\","
                "\"status\":\"invalidEndpoint\",\"summary\":\"Computer endpoint is not a valid URL.\","
                "\"updatedAt\":\"2026-05-28T20:26:40Z\"}");
  EXPECT_EQ(decoded(invalidText), invalid);

  // The opposite case, with host, port and each optional probe field filled in, so that losing one
  // of them would break the equality.
  auto probe = probeOf(ProbeStatus::unauthorized);
  const auto probed = DirectRoutingDiagnostics::evaluate("https://[2001:db8::5]:18766", t0).withEndpointProbe(probe, t1);
  EXPECT_EQ(decoded(JsonWriter::write(encodeJson(probed, kFormat), kFormat)), probed);
  // With the three optional fields cleared, just message, status and transport may appear.
  probe.httpStatusCode.reset();
  probe.errorDomain.reset();
  probe.errorCode.reset();
  EXPECT_EQ(JsonWriter::write(encodeJson(probe, kFormat), kFormat),
            "{\"message\":\"probe said so\",\"status\":\"unauthorized\",\"transport\":\"direct\"}");
}

// Each row adds a single defect to an otherwise decodable object, so the kind of error can be tied
// to that defect.
TEST(DirectRoutingDiagnosticJson, RefusesMissingKeysWrongTypesAndUnknownCases) {
  // Holds the required keys except status and checks, which the rows supply or leave out. The
  // host, port and probe are optional, so their absence is no error.
  const std::string base = R"("endpoint":"http://a","recommendedPath":"verifyDNS","summary":"s","updatedAt":"2026-05-28T20:26:40Z")";
  struct Case {
    std::string text;
    JsonError::Kind kind;
  };
  // A missing key gives keyNotFound, a value of the wrong JSON type such as the port "80" gives
  // typeMismatch, and a string that names no known case gives dataCorrupted. Case names are
  // case-sensitive: LANDirect is refused where lanDirect is accepted.
  const Case cases[] = {
      {"{" + base + R"(,"checks":[]})", JsonError::Kind::keyNotFound},  // no status
      {"{" + base + R"(,"status":"lanDirect"})", JsonError::Kind::keyNotFound},  // no checks
      {"{" + base + R"(,"status":"lanDirect","checks":[],"port":"80"})", JsonError::Kind::typeMismatch},
      {"{" + base + R"(,"status":"lanDirect","checks":{}})", JsonError::Kind::typeMismatch},
      {"{" + base + R"(,"status":"LANDirect","checks":[]})", JsonError::Kind::dataCorrupted},
      {"{" + base + R"(,"status":"lanDirect","checks":[{"name":"lan","state":"green","message":"m"}]})",
       JsonError::Kind::dataCorrupted},
      {"{" + base + R"(,"status":"lanDirect","checks":[],"probe":{"status":"reachable","message":"m"}})",
       JsonError::Kind::keyNotFound},  // no transport
  };
  for (const auto& c : cases) {
    try {
      decoded(c.text);
      // Reached when nothing was thrown. It records the failure without ending the loop, so the
      // other rows still run.
      ADD_FAILURE() << "decoded " << c.text;
    } catch (const JsonError& error) {
      EXPECT_EQ(error.kind(), c.kind) << c.text << ": " << error.what();
    }
  }
  // An explicit null reads the same as a missing key. The decoder also accepts lanDirect beside
  // verifyDNS, so it does not check that status and path fit together.
  EXPECT_EQ(decoded("{" + base + R"(,"status":"lanDirect","checks":[],"host":null,"port":null})").host, std::nullopt);
}

}  // namespace direct_routing_diagnostic_test
}  // namespace kestrova
