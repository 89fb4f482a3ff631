// The keep-alive transport through the relay stand-in to the agent's own executable, whose relay
// bridge enrols with the stand-in: a relay refusal of the phone's stale token is recovered once by
// fresh credentials from the Mac, and the exchange then goes through.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "core/connectivity/ManualNetworkPathSource.h"
#include "core/relay/DirectRelayCredentialsClient.h"
#include "core/relay/RelayStandIn.h"
#include "core/transport/DirectPairedRequestInMemorySequence.h"
#include "core/v3client/V3Client.h"
#include "core/v3client/V3KeepAliveTransport.h"
#include "core/v3client/V3NetworkHTTPExecutor.h"
#include "support/PairedPhone.h"
#include "support/RunningAgent.h"

namespace kestrova {
namespace {

constexpr const char* kTunnel = "tunnel-1";

// The relay route alone, its token changed by the recovery.
class RelayOnlySource final : public V3RouteSource {
 public:
  // The route must already have its relayTransport set, because setToken writes through it without
  // a check.
  explicit RelayOnlySource(V3RouteCandidate route) : route_(std::move(route)) {}
  std::vector<V3RouteCandidate> candidates() const override {
    std::lock_guard guard(lock_);
    return {route_};
  }
  // Takes effect with the next call of candidates(), which returns copies. A candidate handed out
  // earlier keeps the old token.
  void setToken(const std::string& token) {
    std::lock_guard guard(lock_);
    route_.config.relayTransport->relayAccessToken = token;
  }

 private:
  mutable std::mutex lock_;
  V3RouteCandidate route_;
};

TEST(V3OverRelayTest, ARefusedRelayTokenIsRenewedOnceAndTheExchangeGoesThrough) {
  // Started before the agent because the agent's arguments need its URL. Being declared first, it
  // is also destroyed after the agent.
  testing::RelayStandIn relay({"--base", "/relay", "--enroll-token", "enrol-1", "--target-device-id",
                               testing::RunningAgent::macDeviceID});
  testing::RunningAgent agent([&](const testing::TemporaryFolder& home) {
    home.write("relay/enroll-token", "\nenrol-1\n");
    return std::vector<std::string>{"--enable-relay-bridge", "--relay-transport", "websocket", "--relay-bridge-base-url",
                                    relay.url("/relay"), "--relay-bridge-tunnel-id", kTunnel,
                                    "--relay-bridge-target-device-id", testing::RunningAgent::macDeviceID,
                                    "--relay-bridge-token-file", (home / "relay" / "bridge-token").string(),
                                    "--relay-enroll-token-file", (home / "relay" / "enroll-token").string(),
                                    "--heartbeat-interval", "1"};
  });
  ASSERT_TRUE(agent.ready()) << agent.problem();
  const auto connected = [&] {
    return testing::bodyOf(testing::httpExchange(relay.port(), "POST /control/state HTTP/1.1\r\nHost: x\r\n"
                                                               "Content-Length: 0\r\nConnection: close\r\n\r\n"))
               .find(R"("connected":true)") != std::string::npos;
  };
  // The bridge connects some time after the agent is ready. Without this wait, a relay request
  // could fail for lack of a bridge and not because of its token.
  ASSERT_TRUE(testing::eventually(connected, std::chrono::seconds(60))) << agent.log();
  testing::PairedPhone phone(agent);
  ASSERT_TRUE(phone.paired()) << phone.problem();

  // Shared by the credentials client and the transport: both sign as the same phone, so they draw
  // their numbers from one sequence.
  auto sequences = std::make_shared<DirectPairedRequestInMemorySequence>();
  const DirectRelayCredentialsClient credentialsClient(phone.endpointConfig(), sequences);
  // Supplies the real relay address, tunnel and target for the route below, where only the token
  // is replaced. A refusal can then be put down to the token.
  const auto first = credentialsClient.fetch(SystemClock::shared().now());
  ASSERT_TRUE(first);

  V3RouteCandidate route{V3RouteKind::relay, phone.endpointConfig()};
  route.config.relayTransport =
      DirectRelayEndpointConfig{first->relayBaseURL, first->tunnelID, DeviceID(first->targetDeviceID), "stale-token", first->protocolVersion};
  auto source = std::make_shared<RelayOnlySource>(route);
  std::atomic<int> recoveries = 0;
  // Holds references to locals declared before the transport, so they are still alive whenever the
  // transport calls it.
  const auto recovery = [&] {
    ++recoveries;
    const auto fresh = credentialsClient.fetch(SystemClock::shared().now());
    if (!fresh) return false;
    // The token is stored before true is returned, so the repeated attempt finds it. If no
    // credentials arrive, false is returned and the stale token stays.
    source->setToken(fresh->relayToken);
    return true;
  };

  ManualNetworkPathSource path;
  path.set(true, "wifi-1", false, false);
  // The check passed here accepts every route, so the relay route is not ruled out before it is
  // tried.
  OriginRouteManager manager(std::make_shared<OriginRouteCache>(), path,
                             [](const std::string&, double, std::stop_token) { return true; });
  auto transport = std::make_shared<V3KeepAliveTransport>(V3RoutePlanner(source, manager),
                                                          std::make_shared<V3NetworkHTTPExecutor>(), sequences,
                                                          V3KeepAliveTransport::defaultRequestTimeout, recovery);
  const auto hello = V3Client(transport).hello();
  EXPECT_EQ(hello.protocolVersion, 1);
  // Exactly one recovery: none would mean the stale token was accepted, and two that the fresh one
  // was refused as well.
  EXPECT_EQ(recoveries, 1);
  const auto counted = transport->diagnostics();
  // One refused attempt and one repeat make 2. The credentials fetch in between uses its own
  // client and is not counted here.
  EXPECT_EQ(counted.requestCount, 2);
  EXPECT_EQ(counted.lastRouteKind, V3RouteKind::relay);
  EXPECT_EQ(counted.lastStatusCode, 200);
}

}  // namespace
}  // namespace kestrova
