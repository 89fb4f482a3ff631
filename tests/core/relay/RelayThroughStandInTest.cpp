// The whole road: the relay stand-in, a bridge built here, and the real agent behind it. A phone's
// request to the stand-in comes back as the agent answered it.
#include <gtest/gtest.h>

#include "core/relay/DirectRelayWebSocketBridge.h"
#include "RelayOriginPeers.h"
#include "RelayStandIn.h"
#include "support/Eventually.h"
#include "support/TemporaryFolder.h"

namespace kestrova {
namespace relay_through_stand_in_test {

using testing::eventually;

constexpr const char* bridgeToken = "bridge-token-1";
// The header brings its own CRLF because get() puts it straight before the blank line that ends
// the request head.
constexpr const char* relayHeader = "X-Kestrova-Relay-Authorization: Bearer phone\r\n";

struct RelayedAgent {
  explicit RelayedAgent(std::string token = bridgeToken) {
    DirectRelayWebSocketBridgeConfiguration configuration;
    configuration.relayBaseURL = relay.url("/relay");
    // The space makes the whole road carry percent-encoding: relayed() has to ask for tunnel%201
    // to reach this tunnel.
    configuration.tunnelID = "tunnel 1";
    configuration.targetDeviceID = "mac-1";
    configuration.bridgeToken = std::move(token);
    configuration.localOriginBaseURL = agent.url("");
    configuration.spoolParentDirectory = state.path();
    // A ping after 300 ms and 500 ms of waiting for its pong come to about 800 ms, so the relay's
    // scripted 1500 ms pause outlasts them and counts as silence.
    configuration.pingInterval = std::chrono::milliseconds(300);
    configuration.pongTimeout = std::chrono::milliseconds(500);
    bridge = std::make_unique<DirectRelayWebSocketBridge>(configuration);
    bridge->start();
  }
  std::string relayed(const std::string& path) { return testing::get(relay.port(), "/relay/v2/tunnels/tunnel%201/origin" + path, relayHeader); }
  // httpExchange() reads until the peer closes, so the request asks for Connection: close. Without
  // it the read could sit there until the 60 second receive timeout.
  std::string control(const std::string& route) {
    return testing::bodyOf(testing::httpExchange(relay.port(), "POST " + route + " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"));
  }

  // The order of these members matters. The constructor body needs the relay, the agent and the
  // folder to exist already, and the bridge, declared last, is destroyed first, while both
  // processes and its spool folder are still there.
  testing::RelayStandIn relay{{"--base", "/relay", "--bridge-token", bridgeToken}};
  testing::SpawnedAgent agent;
  testing::TemporaryFolder state;
  std::unique_ptr<DirectRelayWebSocketBridge> bridge;
};

TEST(RelayThroughStandIn, ARelayedRequestComesBackAsTheAgentAnsweredIt) {
  RelayedAgent road;
  ASSERT_TRUE(eventually([&] { return road.bridge->isConnected(); }));
  // The scheme, the loopback address and the colon take 7 + 9 + 1 = 17 characters, so substr(17)
  // leaves the port digits for stoi.
  const std::string direct = testing::get(road.agent.url("").size() ? std::stoi(road.agent.url("").substr(17)) : 0,
                                          "/kestrova/v2/status");
  const std::string relayed = road.relayed("/kestrova/v2/status");
  EXPECT_EQ(testing::statusOf(relayed), testing::statusOf(direct)) << relayed;
  EXPECT_EQ(testing::bodyOf(relayed), testing::bodyOf(direct));

  // The origin policy refuses local-control routes before they reach the agent.
  const std::string local = road.relayed("/kestrova/local/overview");
  EXPECT_EQ(testing::statusOf(local), 502);
  EXPECT_NE(testing::bodyOf(local).find("invalid_request"), std::string::npos) << local;

  // Two requests went through the relay, yet the count must settle at 1: the one the origin policy
  // refused is not counted as bridged.
  ASSERT_TRUE(eventually([&] { return road.bridge->status(true).bridgedRequestCount == 1; }));
  const auto status = road.bridge->status(true);
  EXPECT_EQ(status.lastRequestID, "kvr1-stream-1");
  EXPECT_EQ(status.connectionCount, 1);
  EXPECT_NE(road.control("/control/state").find(R"("lastTargetDeviceID":"mac-1")"), std::string::npos);
}

TEST(RelayThroughStandIn, TheBridgeEndsOnScriptedFaultsAndComesBack) {
  struct Case {
    const char* route;
    std::string recorded;
  };
  const Case cases[] = {
      {"/control/text", "Relay v2 bridge WebSocket closed (1003)"},
      {"/control/bad-frame", "truncated"},  // 16 bytes: shorter than a frame header
      {"/control/close?code=4001", "Relay v2 bridge WebSocket closed (4001)"},
      {"/control/pause-reading?ms=1500", "Relay v2 bridge WebSocket closed (1001)"},
  };
  RelayedAgent road;
  std::int64_t connections = 1;
  // The expected count is a running total, 1 before the first fault and 5 after the fourth.
  // Waiting for it at the top of each round makes sure the fault hits a new connection and not the
  // one that the last fault ended.
  for (const auto& c : cases) {
    ASSERT_TRUE(eventually([&] { return road.bridge->establishedConnectionCount() == connections; })) << c.route;
    road.control(c.route);
    ASSERT_TRUE(eventually([&] { return road.bridge->status(true).lastDisconnectReason == c.recorded; }, std::chrono::seconds(20)))
        << c.route << ": " << road.bridge->status(true).lastDisconnectReason.value_or("nothing");
    ++connections;
  }
  ASSERT_TRUE(eventually([&] { return road.bridge->establishedConnectionCount() == connections; }, std::chrono::seconds(20)));
  // The silent relay heard why it was left once it read again.
  const std::string state = road.control("/control/state");
  EXPECT_NE(state.find(R"("lastCloseReason":"ping timeout")"), std::string::npos) << state;
}

TEST(RelayThroughStandIn, AnUnknownBridgeTokenIsRefusedWith403) {
  RelayedAgent road("not-a-token");
  // isConnected() is false before the first attempt too, so the test waits for a recorded error
  // before it reads anything into that.
  ASSERT_TRUE(eventually([&] { return road.bridge->status(true).lastError.has_value(); }));
  EXPECT_EQ(road.bridge->status(true).lastError, "Relay v2 bridge handshake rejected with HTTP 403");
  EXPECT_FALSE(road.bridge->isConnected());
}

}  // namespace relay_through_stand_in_test
}  // namespace kestrova
