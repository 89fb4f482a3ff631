// A paired phone reaching the agent through the relay stand-in: the bridge replays the phone's
// signed, sealed request on the agent's plain listener, and the agent's signed answer comes back
// through the tunnel for the phone to open.

#include <gtest/gtest.h>

#include "phone/lan/DirectLanSnapshotDownloader.h"
#include "phone/pairing/DirectPairingClient.h"
#include "phone/relay/DirectRelayCredentialsClient.h"
#include "core/relay/DirectRelayWebSocketBridge.h"
#include "core/transport/DirectPairedRequestInMemorySequence.h"
#include "platform/crypto/P256PrivateKey.h"
#include "platform/time/Clock.h"
#include "core/relay/RelayStandIn.h"
#include "support/RunningAgent.h"

namespace kestrova {
namespace phone_relay_with_agent_test {

TEST(PhoneRelayWithAgent, ASealedStatusRequestAtTheRelayOriginURLReachesTheAgent) {
  testing::RunningAgent agent;
  ASSERT_TRUE(agent.ready()) << agent.problem();
  const auto invitation = agent.issueInvitation();
  ASSERT_TRUE(invitation);
  // The same key goes into the pairing and into the endpoint below, because the agent knows the
  // phone by the key it paired with and the later requests are signed.
  const auto phoneKey = P256PrivateKey::generate();
  const DirectPairingClient client(5, 10, [] { return SystemClock::shared().now(); }, DirectPairingClient::pinnedTransport());
  const auto paired = client.pair(*invitation, DeviceID("phone-relayed"), "Relayed Phone", PlatformKind::iPhone,
                                  phoneKey.rawRepresentation());

  // The relay is given the bridge token that the bridge settings repeat below; the two must match
  // for the bridge to connect.
  testing::RelayStandIn relay({"--base", "/relay", "--bridge-token", "bridge-token-1"});
  testing::TemporaryFolder spools;
  DirectRelayWebSocketBridgeConfiguration bridgeSettings;
  bridgeSettings.relayBaseURL = relay.url("/relay");
  bridgeSettings.tunnelID = "tunnel/1";  // one path segment however it is spelled
  bridgeSettings.targetDeviceID = testing::RunningAgent::macDeviceID;
  bridgeSettings.bridgeToken = "bridge-token-1";
  // The bridge replays requests on the agent's plain HTTP port over loopback, so it needs no
  // pairing of its own.
  bridgeSettings.localOriginBaseURL = "http://127.0.0.1:" + std::to_string(agent.httpPort());
  bridgeSettings.spoolParentDirectory = spools.path();
  DirectRelayWebSocketBridge bridge(bridgeSettings);
  bridge.start();
  // Connecting goes on after start() returns, and a request sent before the bridge is up would
  // have nobody to answer it.
  ASSERT_TRUE(testing::eventually([&] { return bridge.isConnected(); }, std::chrono::seconds(30)));

  auto endpoint = paired.endpointConfig(paired.pairedEndpoint, phoneKey.rawRepresentation(), NetworkTransferPolicy::onDemand());
  // Setting the relay transport sends the request through the relay instead of the paired direct
  // endpoint. The tunnel and target device must be those the bridge registered, and the final 2 is
  // the protocol version.
  endpoint.relayTransport = DirectRelayEndpointConfig{relay.url("/relay"), "tunnel/1", DeviceID(testing::RunningAgent::macDeviceID),
                                                      "relay-token-of-the-phone", 2};
  const DirectLanSnapshotDownloader downloader(endpoint, DirectLanSnapshotDownloader::standardDataLoader(endpoint),
                                               std::make_shared<DirectPairedRequestInMemorySequence>(),
                                               [] { return SystemClock::shared().now(); });
  const std::string status = textOf(downloader.getJSONData("status", "v2", "application/json", 1));
  // The quoted name is searched for, so an error text that merely mentions an agent does not pass.
  EXPECT_NE(status.find("\"agent\""), std::string::npos) << status;
  // The count shows that the answer really came over the bridge. It is polled because the phone
  // may have its answer before the bridge has updated its figures.
  EXPECT_TRUE(testing::eventually([&] { return bridge.status(true).bridgedRequestCount == 1; }));
  // Stopped while the relay, the agent and the spool folder it works with still exist.
  bridge.stop();
}

// The whole road as a phone takes it: pair from the invitation, fetch the relay credentials over the
// pinned direct route, then reach the agent's status through the relay with the minted token alone.
TEST(PhoneRelayWithAgent, CredentialsFetchedFromTheAgentOpenItsTunnelAtTheRelay) {
  // The relay has to be running first, since its address goes into the agent's start arguments. It
  // accepts the same enrolment token that the agent reads from its file.
  testing::RelayStandIn relay({"--base", "/relay", "--enroll-token", "enrol-phone", "--target-device-id",
                               testing::RunningAgent::macDeviceID, "--poll-hold-ms", "500"});
  // The callback receives the agent's home folder before the agent starts, so the enrolment file
  // is in place when the arguments naming it are used. The bridge token file is only named, not
  // written, because that token has to come from the enrolment.
  testing::RunningAgent agent([&](const testing::TemporaryFolder& home) {
    const auto enrolment = home.write("relay/enroll-token", "enrol-phone\n");
    return std::vector<std::string>{
        "--enable-relay-bridge", "--relay-transport", "websocket", "--relay-bridge-base-url", relay.url("/relay"),
        "--relay-bridge-tunnel-id", "tunnel-phone", "--relay-bridge-target-device-id", testing::RunningAgent::macDeviceID,
        "--relay-bridge-token-file", (home / "relay" / "bridge-token").string(), "--relay-enroll-token-file",
        enrolment.string()};
  });
  ASSERT_TRUE(agent.ready()) << agent.problem();
  const auto invitation = agent.issueInvitation();
  ASSERT_TRUE(invitation);
  const auto phoneKey = P256PrivateKey::generate();
  const DirectPairingClient client(5, 10, [] { return SystemClock::shared().now(); }, DirectPairingClient::pinnedTransport());
  const auto paired = client.pair(*invitation, DeviceID("phone-fetching"), "Fetching Phone", PlatformKind::iPhone,
                                  phoneKey.rawRepresentation());
  auto endpoint = paired.endpointConfig(paired.pairedEndpoint, phoneKey.rawRepresentation(), NetworkTransferPolicy::onDemand());
  // One sequence serves the credentials client and both downloaders. They all sign as the same
  // paired phone, so each carries on from the last instead of starting over.
  const auto sequence = std::make_shared<DirectPairedRequestInMemorySequence>();

  // The agent answers 503 until its bridge token is enrolled; the phone simply asks again.
  std::optional<DirectRelayCredentials> credentials;
  ASSERT_TRUE(testing::eventually(
      [&] {
        try {
          // The endpoint has no relay transport yet, so this fetch takes the direct route; the
          // relay cannot be used before its credentials are known.
          credentials = DirectRelayCredentialsClient(endpoint, sequence).fetch(SystemClock::shared().now());
          return credentials.has_value();
        } catch (const std::exception&) {
          // Any failure counts as "not yet", so a lasting error shows only when the 60 seconds run
          // out, with the agent's log printed to explain it.
          return false;
        }
      },
      std::chrono::seconds(60)))
      << agent.log();
  // These are the values from the agent's start arguments, which the phone was never given
  // directly.
  EXPECT_EQ(credentials->tunnelID, "tunnel-phone");
  EXPECT_EQ(credentials->relayBaseURL, relay.url("/relay"));

  // Every relay setting is taken from the fetched credentials, so a wrong or missing field among
  // them would make the status request below fail.
  endpoint.relayTransport = DirectRelayEndpointConfig{credentials->relayBaseURL, credentials->tunnelID,
                                                      DeviceID(credentials->targetDeviceID), credentials->relayToken,
                                                      credentials->protocolVersion};
  const DirectLanSnapshotDownloader downloader(endpoint, DirectLanSnapshotDownloader::standardDataLoader(endpoint), sequence,
                                               [] { return SystemClock::shared().now(); });
  std::string status;
  // Asked repeatedly as well, because holding credentials does not yet mean that the agent's
  // bridge is connected to the relay.
  ASSERT_TRUE(testing::eventually(
      [&] {
        try {
          status = textOf(downloader.getJSONData("status", "v2", "application/json", 1));
          return true;
        } catch (const std::exception&) {
          return false;
        }
      },
      std::chrono::seconds(60)))
      << agent.log();
  EXPECT_NE(status.find("\"agent\""), std::string::npos) << status;

  // A token the relay did not mint is refused there (with a relay set, the direct route is unused).
  endpoint.relayTransport->relayAccessToken = "not-a-minted-token";
  // Built after the token was changed, so that both the downloader and its data loader are made
  // from the altered endpoint.
  const DirectLanSnapshotDownloader stranger(endpoint, DirectLanSnapshotDownloader::standardDataLoader(endpoint), sequence,
                                             [] { return SystemClock::shared().now(); });
  // The same request has just succeeded with the minted token, and the token is the one setting
  // changed since, so a throw here points to it.
  EXPECT_ANY_THROW(stranger.getJSONData("status", "v2", "application/json", 1));
}

}  // namespace phone_relay_with_agent_test
}  // namespace kestrova
