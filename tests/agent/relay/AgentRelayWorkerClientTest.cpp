#include "agent/relay/AgentRelayWorkerClient.h"

#include <gtest/gtest.h>

#include "agent/relay/AgentRelayCredentialError.h"
#include "core/relay/RelayOriginPeers.h"
#include "core/relay/RelayStandIn.h"
#include "core/relay/RelayTokenClaims.h"

namespace kestrova {
namespace agent_relay_worker_client_test {

// Turns a refused mint into its text so that a table can compare it. An unexpected success gives
// "minted", which matches no expected text, and an exception of another type passes through and
// fails the test.
std::string mintError(AgentRelayWorkerClient& client, const std::string& scope, const std::string& credential) {
  try {
    client.mint(scope, std::nullopt, credential);
  } catch (const AgentRelayCredentialError& error) {
    return error.what();
  }
  return "minted";
}

// The tunnel is percent-encoded as a single path segment: "t/1+x" becomes "t%2F1%2Bx", since a
// bare slash would add a segment. A query in the base URL is dropped and a trailing slash is not
// doubled.
TEST(AgentRelayWorkerClientTest, TheEndpointSitsUnderTheBasePathWithTheTunnelAsOneSegment) {
  struct Case {
    const char* base;
    const char* tunnel;
    const char* url;  // empty: refused
  };
  const Case cases[] = {
      {"https://relay.example/base/", "t-1", "https://relay.example/base/v2/tunnels/t-1/tokens"},
      {"https://relay.example", "t-1", "https://relay.example/v2/tunnels/t-1/tokens"},
      {"https://relay.example/a/b?x=1", "t/1+x", "https://relay.example/a/b/v2/tunnels/t%2F1%2Bx/tokens"},
      {"HTTPS://user@relay.example:8443/", "t:1", "HTTPS://user@relay.example:8443/v2/tunnels/t:1/tokens"},
      {"http://127.0.0.1:9/r", "t", "http://127.0.0.1:9/r/v2/tunnels/t/tokens"},
      {"http://relay.example/r", "t", ""},  // a token in clear across the network
      {"ftp://relay.example", "t", ""},
      {"https:///nohost", "t", ""},
      {"not a url", "t", ""},
  };
  for (const auto& c : cases) {
    // Construction accepts any base URL; a refusal comes only when tokensURL() is called.
    AgentRelayWorkerClient client(c.base, c.tunnel);
    if (*c.url != '\0') {
      EXPECT_EQ(client.tokensURL(), c.url) << c.base;
      continue;
    }
    try {
      client.tokensURL();
      ADD_FAILURE() << c.base;
    } catch (const AgentRelayCredentialError& error) {
      EXPECT_EQ(error, AgentRelayCredentialError::transport(std::string("invalid relay URL ") + c.base));
      EXPECT_EQ(std::string(error.what()), std::string("relay token request failed: invalid relay URL ") + c.base);
    }
  }
}

// The space in "tunnel 1" has to survive encoding into the path, as the answer must name the same
// tunnel.
TEST(AgentRelayWorkerClientTest, MintsWithTheStandInAndTakesOnlyA200) {
  testing::RelayStandIn relay({"--base", "/relay", "--enroll-token", "enrol-1", "--target-device-id", "mac-1"});
  AgentRelayWorkerClient client(relay.url("/relay"), "tunnel 1");
  const auto bridge = client.mint("bridge", std::nullopt, "enrol-1");
  EXPECT_EQ(bridge.scope, "bridge");
  EXPECT_EQ(bridge.tunnelID, "tunnel 1");
  EXPECT_EQ(bridge.targetDeviceID, "mac-1");
  const auto claims = RelayTokenClaims::fromToken(bridge.token);
  ASSERT_TRUE(claims.has_value());
  EXPECT_EQ(claims->expiresAt, bridge.expiresAt);
  // The bridge token just minted is the credential for the relay token, so the two mints must run
  // in this order.
  const auto relayToken = client.mint("relay", 604'800, bridge.token);
  EXPECT_EQ(relayToken.expiresAt - *relayToken.issuedAt, 604'800);

  const std::string seen = testing::bodyOf(testing::get(relay.port(), "/control/tokens"));
  EXPECT_NE(seen.find(R"("body":"{\"scope\":\"bridge\"}")"), std::string::npos) << seen;
  EXPECT_NE(seen.find(R"("body":"{\"scope\":\"relay\",\"ttlSeconds\":604800}")"), std::string::npos) << seen;
  EXPECT_NE(seen.find(R"("contentType":"application/json")"), std::string::npos);
  EXPECT_EQ(seen.find(R"("hasAuthorization":true)"), std::string::npos);

  const auto script = [&](const std::string& answer) {
    testing::httpExchange(relay.port(), "POST /control/mint?answer=" + answer +
                                            " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  };
  struct Case {
    const char* answer;
    const char* credential;
    const char* description;
  };
  const Case cases[] = {
      {"201", "enrol-1", "relay token request rejected: HTTP 201"},
      {"revoked", "enrol-1", "relay token request rejected: HTTP 403 bridge_token_revoked"},
      {"500", "enrol-1", "relay token request rejected: HTTP 500"},  // a body that is no JSON: no code
      {"", "stolen", "relay token request rejected: HTTP 403 forbidden"},
  };
  for (const auto& c : cases) {
    // A scripted answer serves one mint only. The last row depends on this: a leftover 500 would
    // hide the 403 it expects.
    if (*c.answer != '\0') script(c.answer);
    EXPECT_EQ(mintError(client, "bridge", c.credential), c.description) << c.answer;
  }
}

// A 200 is not enough: scope and tunnel must match the request, the token must not be empty, and
// the required keys must be present.
TEST(AgentRelayWorkerClientTest, RefusesAnswersThatDoNotFitTheRequest) {
  const auto ok = [](const std::string& body) {
    return testing::CannedOrigin::Answer{"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body};
  };
  // This tail closes the object, so the bodies built with it open the brace and end in a comma.
  const std::string fields = R"("tunnelID":"t","targetDeviceID":"m","expiresAt":5})";
  testing::CannedOrigin relay({
      ok(R"({"token":"a","scope":"bridge",)" + fields),      // scope other than asked
      ok(R"({"token":"a","scope":"relay","tunnelID":"u","targetDeviceID":"m","expiresAt":5})"),  // another tunnel
      ok(R"({"token":"","scope":"relay",)" + fields),        // empty token
      ok(R"({"token":"a","scope":"relay","tunnelID":"t"})"),  // missing keys
      ok("not json"),
      ok(R"({"token":"a","scope":"relay","issuedAt":null,)" + fields),  // accepted without issue time
  });
  AgentRelayWorkerClient client(relay.url(""), "t");
  // The canned answers are used in the order listed. The five bad ones must be consumed here so
  // that the sixth is left for the successful mint.
  for (int refused = 0; refused < 5; ++refused) {
    EXPECT_EQ(mintError(client, "relay", "b"), "relay token response is invalid") << refused;
  }
  const auto minted = client.mint("relay", std::nullopt, "b");
  EXPECT_EQ(minted, (RelayMintedToken{"a", "relay", "t", "m", std::nullopt, 5}));

  AgentRelayWorkerClient unreachable("http://127.0.0.1:" + std::to_string(testing::unusedLoopbackPort()), "t");
  // Only the prefix is compared, because the rest of the text depends on how the connection
  // failed.
  EXPECT_EQ(mintError(unreachable, "relay", "b").rfind("relay token request failed: ", 0), 0u);
}

}  // namespace agent_relay_worker_client_test
}  // namespace kestrova
