// The keep-alive transport through the relay stand-in to the agent's own executable, whose relay
// bridge enrols with the stand-in. The phone's app group holds the pairing and an expired relay
// token: the relay refuses it, the app group's recovery fetches fresh credentials from the Mac once,
// and the exchange then goes through the relay.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "phone/connectivity/ManualNetworkPathSource.h"
#include "phone/relay/DirectRelayCredentialsClient.h"
#include "phone/relay/DirectRelayCredentialsStore.h"
#include "core/transport/DirectLanPrivateKeyStore.h"
#include "core/relay/RelayStandIn.h"
#include "core/transport/DirectPairedRequestSequenceStore.h"
#include "phone/v3client/V3Client.h"
#include "phone/v3client/V3KeepAliveTransport.h"
#include "phone/v3client/V3NetworkHTTPExecutor.h"
#include "platform/keystore/FileKeyStore.h"
#include "support/PairedPhone.h"
#include "support/RunningAgent.h"

namespace kestrova {
namespace v3_keep_alive_transport_over_relay_test {

constexpr const char* kTunnel = "tunnel-1";

// The app group's relay route alone, read afresh on every planning, so a renewed token counts.
class AppGroupRelayRoute final : public V3RouteSource {
 public:
  explicit AppGroupRelayRoute(DirectLanAppGroupConfigReader reader) : reader_(std::move(reader)) {}
  std::vector<V3RouteCandidate> candidates() const override {
    const auto relay = reader_.relayEndpointConfig();
    if (!relay) return {};
    return {V3RouteCandidate{V3RouteKind::relay, *relay}};
  }

 private:
  DirectLanAppGroupConfigReader reader_;
};

TEST(V3OverRelayTest, ARefusedRelayTokenIsRenewedOnceAndTheExchangeGoesThrough) {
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
  ASSERT_TRUE(testing::eventually(connected, std::chrono::seconds(60))) << agent.log();
  testing::PairedPhone phone(agent);
  ASSERT_TRUE(phone.paired()) << phone.problem();

  // Every signed request draws its sequence number from the app group's one store, as the phone's
  // processes do and as the recovery below does. With a sequence of the test's own beside it, the
  // recovery's credentials request repeated the first one's number, and in the same second (same
  // path, same empty body) it was a replay, which the agent refused.
  const std::shared_ptr<DirectPairedRequestSequencing> sequences(std::shared_ptr<void>(),
                                                                 &DirectPairedRequestSequenceStore::shared());
  const auto now = SystemClock::shared().now();
  const auto first = DirectRelayCredentialsClient(phone.endpointConfig(), sequences).fetch(now);
  ASSERT_TRUE(first);

  // The app group as the phone's pairing left it, with a relay token that expired a minute ago.
  testing::TemporaryFolder folder;
  const UserDefaultsFolders folders{folder / "config", folder / "data"};
  auto keyStore = std::make_shared<FileKeyStore>(folder / "keys");
  const OriginScope scope{"origin-relay-test", "group.com.norrit.tovrel"};
  phone.pairing().store(*scope.defaults(folders));
  DirectLanPrivateKeyStore(keyStore, std::string(DirectLanPrivateKeyStore::service),
                           scope.keychainAccount(DirectLanPrivateKeyStore::clientPrivateKeyAccount))
      .writePrivateKeyRawRepresentation(phone.key().rawRepresentation());
  DirectRelayCredentials expired = *first;
  expired.relayToken = "expired-token";
  expired.expiresAt = dates::wholeSecondsSince1970(now) - 60;
  DirectRelayCredentialsStore::forScope(scope, keyStore, folders)->save(expired, now - std::chrono::hours(1));
  const auto reader = DirectLanAppGroupConfigReader::forScope(scope, keyStore, folders);

  int recoveries = 0;
  const auto appGroupRecovery = V3KeepAliveTransport::appGroupRelayRecovery(reader);
  const auto recovery = [&] {
    ++recoveries;
    return appGroupRecovery();
  };

  ManualNetworkPathSource path;
  path.set(true, "wifi-1", false, false);
  OriginRouteManager manager(std::make_shared<OriginRouteCache>(), path,
                             [](const std::string&, double, std::stop_token) { return true; });
  auto transport = std::make_shared<V3KeepAliveTransport>(
      V3RoutePlanner(std::make_shared<AppGroupRelayRoute>(reader), manager), std::make_shared<V3NetworkHTTPExecutor>(),
      sequences, V3KeepAliveTransport::defaultRequestTimeout, recovery);
  const auto hello = V3Client(transport).hello();
  EXPECT_EQ(hello.protocolVersion, 1);
  EXPECT_EQ(recoveries, 1);
  const auto counted = transport->diagnostics();
  EXPECT_EQ(counted.requestCount, 2);
  EXPECT_EQ(counted.lastRouteKind, V3RouteKind::relay);
  EXPECT_EQ(counted.lastStatusCode, 200);
  EXPECT_NE(reader.relayEndpointConfig()->relayTransport->relayAccessToken, "expired-token");
}

}  // namespace v3_keep_alive_transport_over_relay_test
}  // namespace kestrova
