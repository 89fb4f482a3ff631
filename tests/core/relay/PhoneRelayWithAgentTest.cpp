// A paired phone reaching the agent through the relay stand-in: the bridge (built here) replays
// the phone's signed, sealed request on the agent's plain listener, and the agent's signed answer
// comes back through the tunnel for the phone to open.

#include <gtest/gtest.h>

#include "core/lan/DirectLanSnapshotDownloader.h"
#include "core/pairing/DirectPairingClient.h"
#include "core/relay/DirectRelayWebSocketBridge.h"
#include "core/transport/DirectPairedRequestInMemorySequence.h"
#include "platform/crypto/P256PrivateKey.h"
#include "platform/time/Clock.h"
#include "RelayStandIn.h"
#include "support/RunningAgent.h"

namespace kestrova {
namespace {

TEST(PhoneRelayWithAgent, ASealedStatusRequestAtTheRelayOriginURLReachesTheAgent) {
  testing::RunningAgent agent;
  ASSERT_TRUE(agent.ready()) << agent.problem();
  const auto invitation = agent.issueInvitation();
  ASSERT_TRUE(invitation);
  const auto phoneKey = P256PrivateKey::generate();
  // Pairing goes straight to the agent, before the relay exists; only the later status request
  // travels through the tunnel.
  const DirectPairingClient client(5, 10, [] { return SystemClock::shared().now(); }, DirectPairingClient::pinnedTransport());
  const auto paired = client.pair(*invitation, DeviceID("phone-relayed"), "Relayed Phone", PlatformKind::iPhone,
                                  phoneKey.rawRepresentation());

  // The base path and bridge token given here must match the bridge settings below, or the bridge
  // could not join its tunnel.
  testing::RelayStandIn relay({"--base", "/relay", "--bridge-token", "bridge-token-1"});
  testing::TemporaryFolder spools;
  DirectRelayWebSocketBridgeConfiguration bridgeSettings;
  bridgeSettings.relayBaseURL = relay.url("/relay");
  bridgeSettings.tunnelID = "tunnel/1";  // one path segment however it is spelled
  bridgeSettings.targetDeviceID = testing::RunningAgent::macDeviceID;
  bridgeSettings.bridgeToken = "bridge-token-1";
  // The bridge replays what arrives through the tunnel on this plain HTTP port of the agent.
  bridgeSettings.localOriginBaseURL = "http://127.0.0.1:" + std::to_string(agent.httpPort());
  bridgeSettings.spoolParentDirectory = spools.path();
  DirectRelayWebSocketBridge bridge(bridgeSettings);
  bridge.start();
  // The phone's request needs a bridge at the other end of the tunnel, so nothing is sent until
  // the bridge is connected.
  ASSERT_TRUE(testing::eventually([&] { return bridge.isConnected(); }, std::chrono::seconds(30)));

  auto endpoint = paired.endpointConfig(paired.pairedEndpoint, phoneKey.rawRepresentation(), NetworkTransferPolicy::onDemand());
  // The tunnel and target device must be the ones the bridge registered with. The phone shows the
  // relay a token of its own, distinct from the bridge's.
  endpoint.relayTransport = DirectRelayEndpointConfig{relay.url("/relay"), "tunnel/1", DeviceID(testing::RunningAgent::macDeviceID),
                                                      "relay-token-of-the-phone", 2};
  const DirectLanSnapshotDownloader downloader(endpoint, DirectLanSnapshotDownloader::standardDataLoader(endpoint),
                                               std::make_shared<DirectPairedRequestInMemorySequence>(),
                                               [] { return SystemClock::shared().now(); });
  const std::string status = textOf(downloader.getJSONData("status", "v2", "application/json", 1));
  // The text is readable only if the phone could open the agent's sealed answer; on failure the
  // whole answer is printed.
  EXPECT_NE(status.find("\"agent\""), std::string::npos) << status;
  // Polled, because the phone may have its answer before the bridge has counted the request. A
  // count of one also proves that the request took the tunnel and did not go to the agent
  // directly.
  EXPECT_TRUE(testing::eventually([&] { return bridge.status(true).bridgedRequestCount == 1; }));
  bridge.stop();
}

}  // namespace
}  // namespace kestrova
