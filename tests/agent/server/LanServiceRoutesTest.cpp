/*
 * Calls the methods of LanServiceRoutes directly, with no socket, to check the local control,
 * pairing, relay credentials and endpoint list routes. The fakes are passed to its constructor and
 * record what reaches them, so a test can compare an answer with what was handed over. Local
 * control and pairing are tested in two steps: the refusal made on the head alone, and the answer
 * made from the whole request. The paired routes ask the security fake first and then a provider
 * function. One pairing test uses the real AgentPairingCoordinator, since it is about the order of
 * that class's limits.
 */
#include "agent/server/LanServiceRoutes.h"

#include <gtest/gtest.h>

#include "agent/pairing/AgentPairingCoordinator.h"
#include "agent/pairing/PairingCoordinatorFixture.h"

namespace kestrova {
namespace lan_service_routes_test {

// A peer made of two facts only. They are independent, so a test can have a remote peer over TLS
// or a loopback peer over plain HTTP and see which of the two a route goes by.
class PeerConnection final : public LanHTTPConnectionIO {
 public:
  PeerConnection(bool loopback, bool secure) : loopback_(loopback), secure_(secure) {}
  // No bytes ever arrive here, so a test that needs a body puts it into the HTTPRequest itself.
  std::optional<Bytes> read(std::size_t) override { return std::nullopt; }
  bool write(ByteView) override { return true; }
  // The address follows the loopback flag, so the two cannot contradict each other within a test.
  std::optional<std::string> remoteAddress() override { return loopback_ ? "127.0.0.1" : "192.0.2.7"; }
  bool isSecureTransport() const override { return secure_; }
  bool peerIsLoopback() const override { return loopback_; }

 private:
  bool loopback_;
  bool secure_;
};

// The paired-only gate: lets through what the test says and notes "ok".
class GateOnlySecurity final : public LanTransportSecurity {
 public:
  // Both of these ways in are closed, so a paired route that answers 200 in these tests got there
  // through sealedPairedOnlyRefusal.
  bool bearerTokenAccepted(const HTTPRequest&) const override { return false; }
  RequestAuthorization registryPairedRequestAuthorization(const HTTPRequest&) override {
    return RequestAuthorization::unauthorized;
  }
  bool hasDeviceRegistry() const override { return true; }
  bool hasSealingSettings() const override { return true; }
  bool originHasIdentityKey() const override { return true; }
  Bytes plaintextRequestBody(const HTTPRequest& request) override { return request.body; }
  // An empty result means the request may go on. The record is filled in before returning, so a
  // refused request is noted as well, and a null record is skipped.
  std::optional<HTTPResponse> sealedPairedOnlyRefusal(const HTTPRequest&, LanRequestLogRecord* record) override {
    if (record != nullptr) record->authorization = refusal ? "unauthorized" : "ok";
    return refusal;
  }
  // Empty at first, which leaves the gate open. The routes share this object through a shared_ptr,
  // so a test can set a refusal after building them and the next call meets it.
  std::optional<HTTPResponse> refusal;
};

// Checks the token before it records, so seen holds only requests that would be carried out.
class RecordingLocalControl final : public LanLocalControlService {
 public:
  bool acceptsToken(const std::map<std::string, std::string>& headers) const override {
    // The lookup uses the lower-case name although the tests send the header in mixed case, so it
    // relies on HTTPRequest::parse lowering header names. The value is compared exactly: a token
    // with one letter in the other case is refused.
    const auto token = headers.find("x-kestrova-local-token");
    return token != headers.end() && token->second == "t0k";
  }
  LanLocalControlResponse response(const LanLocalControlRequest& request) override {
    if (!acceptsToken(request.headers)) return {401, "Unauthorized", bytesOf("local token required\n"), "text/plain"};
    seen.push_back(request);
    return {200, "OK", bytesOf("{\"devices\":[]}"), "application/json"};
  }
  std::vector<LanLocalControlRequest> seen;
};

// Records first and decides afterwards. The three body lists grow together, so one index describes
// one call across them.
class RecordingPairing final : public LanPairingService {
 public:
  AgentPairingHTTPResult handlePairRequest(const Bytes& body, bool isSecureTransport,
                                           const std::optional<std::string>& remoteAddress) override {
    // These lines stand before the TLS check so that refused calls leave an entry too. A plain
    // call followed by a TLS call gives secure the values false, true.
    bodies.push_back(textOf(body));
    secure.push_back(isSecureTransport);
    addresses.push_back(remoteAddress);
    if (!isSecureTransport) return {403, "Forbidden", bytesOf(R"({"error":"pairing_requires_tls"})"), "application/json"};
    return {200, "OK", bytesOf("{\"paired\":true}"), "application/json"};
  }
  // Goes by the transport flag alone and ignores length and address. An empty result lets the
  // request go on to its body.
  std::optional<AgentPairingHTTPResult> refusalBeforeBody(std::uint64_t, bool isSecureTransport,
                                                          const std::optional<std::string>&) override {
    headsSecure.push_back(isSecureTransport);
    if (!isSecureTransport) return AgentPairingHTTPResult{403, "Forbidden", bytesOf(R"({"error":"pairing_requires_tls"})"),
                                                         "application/json"};
    return std::nullopt;
  }
  // Kept apart from secure, so a test can tell a question about the head from a body that was
  // handed over.
  std::vector<bool> headsSecure;
  std::vector<std::string> bodies;
  std::vector<bool> secure;
  std::vector<std::optional<std::string>> addresses;
};

// The extra headers are glued straight onto the Host value, so they must begin with a CR LF pair.
// Without it, "Content-Length: 300" would become part of the host name instead of a header line.
HTTPRequest request(const std::string& method, const std::string& target, const std::string& extraHeaders = "") {
  return HTTPRequest::parse(method + " " + target + " HTTP/1.1\r\nHost: mac" + extraHeaders);
}

// ASSERT_TRUE returns from this helper when there is no answer, which keeps the two lines below it
// from reading an empty optional.
void expectAnswer(const std::optional<HTTPResponse>& response, int status, std::string_view body) {
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->status, status);
  EXPECT_EQ(textOf(response->body), body);
}

TEST(LocalControlRoute, HandsLoopbackRequestsToTheControlChannelOnly) {
  auto control = std::make_shared<RecordingLocalControl>();
  // The entries are, in order, security, local control, pairing, the relay credentials provider
  // and the endpoint list provider. A null pointer or an empty function means that the service is
  // absent.
  LanServiceRoutes routes({std::make_shared<GateOnlySecurity>(), control, nullptr, {}, {}});
  const auto overview = request("GET", "/kestrova/local/overview", "\r\nX-Kestrova-Local-Token: t0k");

  // The token is right and the transport is secure, so only the peer's place can cause the 403.
  // The empty list then shows that the loopback check comes before the control service is called.
  PeerConnection lan(false, true);
  expectAnswer(routes.localControlResponse(overview, lan), 403, "local routes accept loopback peers only\n");
  EXPECT_TRUE(control->seen.empty());

  // Plain HTTP is enough for a loopback peer: the secure flag is false here and the answer is
  // still 200.
  PeerConnection loopback(true, false);
  const auto answer = routes.localControlResponse(overview, loopback);
  expectAnswer(answer, 200, "{\"devices\":[]}");
  EXPECT_EQ(answer->contentType, "application/json");
  ASSERT_EQ(control->seen.size(), 1u);
  EXPECT_EQ(control->seen[0].headers.at("x-kestrova-local-token"), "t0k");
  EXPECT_EQ(control->seen[0].path, "/kestrova/local/overview");

  // Two kinds of "not here" must stay distinct: an empty optional says the path is not a local
  // control route, while a local path without a control service is answered with a 404.
  EXPECT_FALSE(routes.localControlResponse(request("GET", "/kestrova/v2/status"), loopback).has_value());
  LanServiceRoutes absent({std::make_shared<GateOnlySecurity>(), nullptr, nullptr, {}, {}});
  expectAnswer(absent.localControlResponse(overview, loopback), 404, "not found\n");
}

TEST(PairRoute, HandsPostsToTheCoordinatorWithTheTransportFacts) {
  auto pairing = std::make_shared<RecordingPairing>();
  LanServiceRoutes routes({std::make_shared<GateOnlySecurity>(), nullptr, pairing, {}, {}});
  PeerConnection tls(false, true);
  PeerConnection plain(false, false);

  // Methods are compared with case, so "post" is turned away just like GET.
  for (const char* method : {"GET", "post"}) {
    const auto answer = routes.pairingResponse(request(method, "/kestrova/v2/pair"), tls);
    expectAnswer(answer, 405, "");
    EXPECT_EQ(answer->reason, "Method Not Allowed");
  }
  auto pair = request("POST", "/kestrova/v2/pair");
  // The parsed text is only a head, so the body is attached by hand.
  pair.body = bytesOf("{\"code\":\"123456\"}");
  expectAnswer(routes.pairingResponse(pair, plain), 403, R"({"error":"pairing_requires_tls"})");
  expectAnswer(routes.pairingResponse(pair, tls), 200, "{\"paired\":true}");
  // Exactly two entries: the plain call reached the coordinator, which refused it itself, and the
  // two 405 answers never got that far.
  EXPECT_EQ(pairing->secure, (std::vector<bool>{false, true}));
  EXPECT_EQ(pairing->bodies.back(), "{\"code\":\"123456\"}");
  EXPECT_EQ(pairing->addresses.back(), "192.0.2.7");

  // The path must match exactly. One trailing slash makes it a path this route does not claim, and
  // it gets no answer instead of a 404.
  EXPECT_FALSE(routes.pairingResponse(request("POST", "/kestrova/v2/pair/"), tls).has_value());
  LanServiceRoutes absent({std::make_shared<GateOnlySecurity>(), nullptr, nullptr, {}, {}});
  expectAnswer(absent.pairingResponse(pair, tls), 404, "not found\n");
}

TEST(LocalControlRoute, RefusesOnTheHeadAPeerElsewhereAndARequestWithoutTheToken) {
  auto control = std::make_shared<RecordingLocalControl>();
  LanServiceRoutes routes({std::make_shared<GateOnlySecurity>(), control, nullptr, {}, {}});
  LanServiceRoutes absent({std::make_shared<GateOnlySecurity>(), nullptr, nullptr, {}, {}});
  // The routes pointer chooses between a server with a control channel and one without, so both
  // fit in one table.
  struct Case {
    const char* name;
    LanServiceRoutes* routes;
    std::string tokenHeader;
    bool loopback;
    int status;  // 0: the head lets the request go on to its body
    std::string body;
  };
  // Each refused row differs from the first in one respect, so its status has a single cause. The
  // row from elsewhere carries the right token, for example, and still gets 403.
  const Case cases[] = {
      {"token from this machine", &routes, "\r\nX-Kestrova-Local-Token: t0k", true, 0, ""},
      {"token from elsewhere", &routes, "\r\nX-Kestrova-Local-Token: t0k", false, 403,
       "local routes accept loopback peers only\n"},
      {"no token", &routes, "", true, 401, "local token required\n"},
      {"wrong token", &routes, "\r\nX-Kestrova-Local-Token: t0K", true, 401, "local token required\n"},
      {"no control channel", &absent, "\r\nX-Kestrova-Local-Token: t0k", true, 404, "not found\n"},
  };
  for (const auto& c : cases) {
    // The head announces a million bytes that never follow, so the answer has to come from the
    // head alone.
    auto head = request("POST", "/kestrova/local/devices/revoke", c.tokenHeader + "\r\nContent-Length: 1000000");
    // At this step the peer's place is read from the request, whereas localControlResponse takes
    // it from the connection.
    head.peerIsLoopback = c.loopback;
    const auto refusal = c.routes->localControlPreBodyRefusal(head);
    if (c.status == 0) {
      EXPECT_FALSE(refusal.has_value()) << c.name;
    } else {
      expectAnswer(refusal, c.status, c.body);
    }
  }
  EXPECT_TRUE(control->seen.empty()) << "nothing is handed over before the body";
  // A path outside the local routes gets no refusal here, even though this request has neither a
  // token nor a loopback mark.
  EXPECT_FALSE(routes.localControlPreBodyRefusal(request("GET", "/kestrova/v2/status")).has_value());
}

TEST(PairRoute, RefusesOnTheHeadWhatNoBodyCouldChange) {
  auto pairing = std::make_shared<RecordingPairing>();
  LanServiceRoutes routes({std::make_shared<GateOnlySecurity>(), nullptr, pairing, {}, {}});
  LanServiceRoutes absent({std::make_shared<GateOnlySecurity>(), nullptr, nullptr, {}, {}});
  auto overTLS = request("POST", "/kestrova/v2/pair", "\r\nContent-Length: 300");
  // The head step reads the transport from this field instead of a connection. It is unset after
  // parsing, which is why the plain POST further down needs no extra line to be refused.
  overTLS.arrivedOverTLS = true;
  EXPECT_FALSE(routes.pairingPreBodyRefusal(overTLS).has_value()) << "over TLS the body decides";
  auto overTLSGet = request("GET", "/kestrova/v2/pair");
  overTLSGet.arrivedOverTLS = true;
  // The wrong method is refused without asking the coordinator. Three heads are sent to these
  // routes before headsSecure is checked, yet it holds two entries, one for each POST.
  expectAnswer(routes.pairingPreBodyRefusal(overTLSGet), 405, "");
  expectAnswer(routes.pairingPreBodyRefusal(request("POST", "/kestrova/v2/pair", "\r\nContent-Length: 300")), 403,
               R"({"error":"pairing_requires_tls"})");
  EXPECT_EQ(pairing->headsSecure, (std::vector<bool>{true, false})) << "the coordinator decides on the head";
  EXPECT_TRUE(pairing->bodies.empty());
  expectAnswer(absent.pairingPreBodyRefusal(overTLS), 404, "not found\n");
  // One letter more makes it another path, so even a plain POST is not refused here.
  EXPECT_FALSE(routes.pairingPreBodyRefusal(request("POST", "/kestrova/v2/pairs")).has_value());
}

// Uses the real coordinator, because the fake knows only the TLS rule and has neither a length
// limit nor a count of wrong codes.
TEST(PairRoute, AnswersTheCoordinatorsLimitsOnTheHeadInItsOrder) {
  testing::PairingCoordinatorFixture fixture;
  auto coordinator = std::make_shared<AgentPairingCoordinator>(fixture.configuration(), fixture.options());
  LanServiceRoutes routes({std::make_shared<GateOnlySecurity>(), nullptr, coordinator, {}, {}});
  // Puts length, transport and address into the head, the three facts that the coordinator's early
  // refusal goes by.
  const auto head = [](std::uint64_t length, bool overTLS, const std::string& address) {
    auto pair = request("POST", "/kestrova/v2/pair", "\r\nContent-Length: " + std::to_string(length));
    pair.arrivedOverTLS = overTLS;
    pair.remoteAddress = address;
    return pair;
  };
  // Five wrong codes shut 192.0.2.9 out.
  const auto issued = coordinator->issueInvitation({});
  auto wrong = fixture.requestFor(issued);
  // Sixteen equal bytes take the place of the issued code. The request carries them as base64url
  // text, while reprove gets the raw bytes.
  const Bytes code(16, 0x5a);
  wrong.pairingCode = Base64::encodeURL(code);
  fixture.reprove(wrong, code);
  for (int attempt = 0; attempt < 5; ++attempt) {
    // The attempts go straight to the coordinator, not through the routes. Both share the one
    // object, so the count built up here also decides the head checks below.
    coordinator->handlePairRequest(testing::PairingCoordinatorFixture::body(wrong), true, "192.0.2.9");
  }

  struct Case {
    const char* why;
    std::uint64_t length;
    bool overTLS;
    const char* address;
    int status;  // 0: the body decides
    const char* error;
  };
  // Rows with two faults show which check comes first. A body of 16385 bytes gives 413 alone, 429
  // from the shut-out address and 403 over plain HTTP, and plain HTTP also wins over the shut-out.
  // The order is therefore transport, address, length. A length of exactly 16384 is still
  // accepted.
  const Case cases[] = {
      {"a body one byte too long", 16385, true, "192.0.2.7", 413, "pairing_request_malformed"},
      {"a body of the largest length", 16384, true, "192.0.2.7", 0, ""},
      {"plain HTTP before the length", 16385, false, "192.0.2.7", 403, "pairing_requires_tls"},
      {"an address shut out before the length", 16385, true, "192.0.2.9", 429, "pairing_attempts_exceeded"},
      {"plain HTTP before the shut-out", 16385, false, "192.0.2.9", 403, "pairing_requires_tls"},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message, since all rows run through the same checks.
    SCOPED_TRACE(c.why);
    const auto answer = routes.pairingPreBodyRefusal(head(c.length, c.overTLS, c.address));
    if (c.status == 0) {
      EXPECT_FALSE(answer.has_value());
      continue;
    }
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->contentType, "application/json");
    // The pairError helper takes a coordinator result, so the body of the HTTP answer is put into
    // one. Its first value is the error code compared here.
    AgentPairingHTTPResult result;
    result.body = answer->body;
    EXPECT_EQ(testing::pairError(result).first, c.error) << textOf(answer->body);
  }
}

TEST(PairedRoutes, AnswerTheProvidersOrTheirAbsence) {
  auto security = std::make_shared<GateOnlySecurity>();
  const DirectRelayCredentials credentials{"https://relay.example/", "tun-1", "mac-1", 2, "tok", 1'700'604'800};
  const DirectEndpointList endpoints{{{DirectPairingEndpointKind::lan, "https://192.168.1.20:8443"}}, 1'700'000'000};
  // The provider lambda captures this by reference, so the counter must outlive the routes.
  int relayCalls = 0;
  LanServiceRoutes routes({security, nullptr, nullptr,
                           [&]() -> std::optional<DirectRelayCredentials> {
                             // Only the second call fails. The first request gets 200 and the next
                             // 503, which shows that the provider is asked again for each request
                             // and no earlier credentials are reused.
                             if (++relayCalls == 2) throw std::runtime_error("enrolment revoked");
                             return credentials;
                           },
                           [&] { return std::optional(endpoints); }});
  LanRequestLogRecord record;
  const auto get = request("GET", "/kestrova/v2/relay-credentials");

  auto answer = routes.relayCredentialsResponse(get, &record);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.contentType, "application/json");
  // The text is compared exactly: keys stand in alphabetical order, not in the order of the
  // struct's fields, and slashes are escaped.
  EXPECT_EQ(textOf(answer.body),
            R"({"expiresAt":1700604800,"protocolVersion":2,"relayBaseURL":"https:\/\/relay.example\/",)"
            R"("relayToken":"tok","targetDeviceID":"mac-1","tunnelID":"tun-1"})");
  EXPECT_EQ(record.authorization, "ok");

  answer = routes.relayCredentialsResponse(get, &record);
  EXPECT_EQ(answer.status, 503);
  // Here the text of the exception is part of the answer, after a fixed prefix. The endpoint list
  // route treats a failing provider differently, as the last test shows.
  EXPECT_EQ(textOf(answer.body), "relay credentials unavailable: enrolment revoked\n");

  answer = routes.endpointListResponse(request("GET", "/kestrova/v2/endpoints"), &record);
  EXPECT_EQ(textOf(answer.body), R"({"endpoints":[{"kind":"lan","url":"https:\/\/192.168.1.20:8443"}],"generatedAt":1700000000})");

  // Covers two forms of absence: the relay provider is an empty function, and the endpoint
  // provider exists but returns nothing. Each gives its own message.
  LanServiceRoutes absent({security, nullptr, nullptr, {}, [] { return std::optional<DirectEndpointList>(); }});
  EXPECT_EQ(textOf(absent.relayCredentialsResponse(get, &record).body), "relay is not configured\n");
  EXPECT_EQ(textOf(absent.endpointListResponse(get, &record).body), "endpoint list is not available\n");

  // The routes hold this same object, so from here on the gate refuses. The provider would still
  // return a list, and the 401 shows that the gate's answer wins.
  security->refusal = HTTPResponse::text(401, "Unauthorized", "unauthorized\n");
  answer = routes.endpointListResponse(request("POST", "/kestrova/v2/endpoints"), &record);
  EXPECT_EQ(answer.status, 401);
  EXPECT_EQ(record.authorization, "unauthorized");
}

// An endpoint list that cannot be made is the agent's own failure: the phone hears a 500 that names
// nothing of this machine (no errno's words, no path), and the log gets the detail.
TEST(PairedRoutes, AnEndpointListThatFailsAnswersA500WithoutItsTextWhichOnlyTheLogGets) {
  std::vector<std::pair<std::string, std::string>> logged;
  LanServiceRoutes routes({std::make_shared<GateOnlySecurity>(), nullptr, nullptr, {},
                           []() -> std::optional<DirectEndpointList> {
                             // A system_error adds the system's words for the error code to the
                             // given text, so what() ends in ": Permission denied". The log line
                             // checked below depends on that.
                             throw std::system_error(EACCES, std::generic_category(),
                                                     "read /home/ana/.config/kestrova/endpoints");
                           },
                           [&](std::string_view key, std::string_view message) {
                             logged.emplace_back(key, message);
                           }});
  LanRequestLogRecord record;
  // The query holds a token so that the test can see it stay out of the log: the expected message
  // names the path without its query.
  const auto answer = routes.endpointListResponse(request("GET", "/kestrova/v2/endpoints?token=secret"), &record);
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.contentType, "application/json");
  EXPECT_EQ(textOf(answer.body), R"({"error":"internal_error"})");
  // Must be an ASSERT, because the lines below index the first entry.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].first, "request-failed");
  EXPECT_EQ(logged[0].second,
            "LAN API request failed: GET /kestrova/v2/endpoints: read /home/ana/.config/kestrova/endpoints: "
            "Permission denied");
}

}  // namespace lan_service_routes_test
}  // namespace kestrova
