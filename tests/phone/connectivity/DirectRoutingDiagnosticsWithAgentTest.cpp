// Routing diagnostics of the endpoints the agent's own executable offers in an invitation, with a
// probe of its HTTPS listener over the pinned loader folded in, as the phone would show them.

#include <gtest/gtest.h>

#include "phone/connectivity/DirectRoutingDiagnostics.h"
#include "phone/lan/DirectLanPinnedHTTPSDataLoader.h"
#include "phone/pairing/DirectPairingClient.h"
#include "core/transport/DirectLanEncryptedTransportConfig.h"
#include "core/transport/DirectMacIdentity.h"
#include "platform/time/Clock.h"
#include "support/RunningAgent.h"

namespace kestrova {
namespace direct_routing_diagnostics_with_agent_test {

// Uses the loopback endpoint for the probe because the agent runs on the same machine, and then
// takes that one diagnosis through evaluation, probe and authentication in turn.
TEST(DirectRoutingDiagnosticsWithAgent, DiagnosesAnInvitationsEndpointsAndFoldsInAPinnedProbe) {
  testing::RunningAgent agent;
  ASSERT_TRUE(agent.ready()) << agent.problem();
  // May come back empty, so it is asserted before it is dereferenced for the client.
  const auto text = agent.issueInvitation();
  ASSERT_TRUE(text) << agent.log();
  const DirectPairingClient client(5, 10, [] { return SystemClock::shared().now(); }, DirectPairingClient::pinnedTransport());
  const auto invitation = client.invitation(*text);
  const Date now = SystemClock::shared().now();

  // Stays empty unless an offered URL equals the agent's loopback endpoint exactly; the assertion
  // after the loop guards the dereferences that follow.
  std::optional<DirectRoutingDiagnostic> loopback;
  for (const auto& endpoint : invitation.endpoints) {
    const auto diagnostic = DirectRoutingDiagnostics::evaluate(endpoint.url, now);
    EXPECT_NE(diagnostic.status, DirectRoutingStatus::invalidEndpoint) << endpoint.url;
    EXPECT_EQ(diagnostic.checks.size(), 5u) << endpoint.url;
    if (endpoint.url == agent.loopbackEndpoint()) loopback = diagnostic;
  }
  ASSERT_TRUE(loopback) << "the invitation does not offer " << agent.loopbackEndpoint();
  EXPECT_EQ(loopback->host, "127.0.0.1");
  EXPECT_EQ(loopback->port, agent.httpsPort());
  // Loopback is unusable from a phone's point of view, even though this test can connect to it.
  EXPECT_EQ(loopback->status, DirectRoutingStatus::unusableClientEndpoint);

  // The pinned handshake proves the answer came from this agent, whatever status it gives an
  // unpaired caller.
  DirectLanURLRequest request;
  request.url = agent.loopbackEndpoint() + "/kestrova/v2/status";
  request.timeoutInterval = 10;
  // Trust rests on the certificate digest taken from the invitation, so the load also ties that
  // digest to the certificate the listener presents.
  const auto loaded = DirectLanPinnedHTTPSDataLoader::responseData(
      request, {}, DirectLanServerTrustPolicy{invitation.tlsCertificateSHA256Hex()});
  // Marked reachable whatever the HTTP status was; the code is just recorded. No error took place,
  // so both error fields are empty.
  const DirectRoutingProbe probe{DirectRoutingProbeStatus::reachable, loaded.response.statusCode, std::nullopt,
                                 std::nullopt, DirectRoutingProbeTransport::direct, "pinned TLS reached the agent"};
  // One second apart from now, to show that updatedAt follows the probe.
  const Date later = now + std::chrono::seconds(1);
  const auto probed = loopback->withEndpointProbe(probe, later);
  EXPECT_EQ(probed.probe, probe);
  EXPECT_EQ(probed.updatedAt, later);
  // A successful probe does not lift the classification: the endpoint was reached from this
  // machine, not from a phone.
  EXPECT_EQ(probed.status, DirectRoutingStatus::unusableClientEndpoint);
  EXPECT_EQ(probed.summary, "Endpoint probe reached the computer's origin from this device/network. " + loopback->summary);
  EXPECT_EQ(probed.checks.back(),
            (DirectRoutingCheck{"endpointProbe", DirectRoutingCheckState::passed, "pinned TLS reached the agent"}));

  // The agreement and identity keys are the invitation's own, so the check must name the running
  // agent's key.
  const DirectLanEncryptedTransportConfig pinned(DirectTransportSessionID("session-1"), DeviceID("phone-1"),
                                                 invitation.macDeviceID, Bytes(32, 0x01),
                                                 invitation.macAgreementPublicKey, invitation.macIdentityPublicKey);
  const auto authenticated = probed.withResponseAuthentication(&pinned);
  EXPECT_EQ(authenticated.checks.back().state, DirectRoutingCheckState::passed);
  // Looks for the key ID within the message, leaving the wording around it free to change.
  EXPECT_NE(authenticated.checks.back().message.find(DirectMacIdentity::keyID(invitation.macIdentityPublicKey)),
            std::string::npos);
}

}  // namespace direct_routing_diagnostics_with_agent_test
}  // namespace kestrova
