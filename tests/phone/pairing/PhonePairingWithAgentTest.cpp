// The phone's pairing and relay-credential clients against the agent's own executable, paired from
// an invitation that local control issues, exactly as the tray shows it.

#include <gtest/gtest.h>

#include <algorithm>

#include "phone/lan/DirectLanAppGroupConfigKeys.h"
#include "phone/lan/DirectLanSnapshotDownloader.h"
#include "phone/connectivity/OriginRegistry.h"
#include "phone/pairing/DirectPairingClient.h"
#include "phone/relay/DirectRelayCredentialsClient.h"
#include "core/transport/DirectPairedRequestInMemorySequence.h"
#include "platform/crypto/P256PrivateKey.h"
#include "platform/time/Clock.h"
#include "support/RunningAgent.h"

namespace kestrova {
namespace phone_pairing_with_agent_test {

using namespace std::chrono_literals;

// The SHA-256 of the agent's leaf certificate as openssl's own client receives it.
std::string certificateHashSeenByOpenSSL(const testing::TemporaryFolder& scratch, std::uint16_t port) {
  // With "-showcerts" the server's own certificate is printed first, so the first PEM block is the
  // leaf.
  const auto shown = testing::runTool(scratch.folder("s_client"),
                                      {"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-showcerts"});
  const auto begin = shown.output.find("-----BEGIN CERTIFICATE-----");
  const std::string endMarker = "-----END CERTIFICATE-----";
  // If no begin marker was found, this search starts past the end of the text and finds nothing
  // either, so one check below covers both.
  const auto end = shown.output.find(endMarker, begin);
  // Returning the tool's output instead of a hash makes the caller's comparison fail with the
  // reason in its message.
  if (begin == std::string::npos || end == std::string::npos) return "no certificate: " + shown.output;
  // The length has to include the end marker: with a begin at 100 and an end at 900, the 25
  // characters of the marker make 825.
  const auto pem = scratch.write("leaf.pem", shown.output.substr(begin, end + endMarker.size() - begin) + "\n");
  const auto der = scratch / "leaf.der";
  // The pin is a hash of the DER bytes, so the PEM text has to be converted before it is hashed.
  testing::runTool(scratch.folder("x509"), {"openssl", "x509", "-in", pem.string(), "-outform", "DER", "-out", der.string()});
  const auto digest = Sha256::hash(bytesOf(WholeFile::read(der)));
  return Hex::encode(ByteView(digest.data(), digest.size()));
}

// Keeps the keys, the pairing code and the expiry, so a different outcome can only come from the
// addresses or the pin.
DirectPairingInvitation reencoded(const DirectPairingInvitation& original, std::vector<DirectPairingEndpoint> endpoints,
                                  Bytes pin) {
  return DirectPairingInvitation(original.macDeviceID, original.macDisplayName, std::move(endpoints), std::move(pin),
                                 original.macAgreementPublicKey, original.macIdentityPublicKey, original.pairingCode,
                                 original.expiresAt);
}

TEST(PhonePairingWithAgent, PairsFromALocalInvitationAndTalksWithWhatItStored) {
  testing::RunningAgent agent;
  ASSERT_TRUE(agent.ready()) << agent.problem();
  const auto text = agent.issueInvitation();
  ASSERT_TRUE(text) << agent.log();

  const DirectPairingClient client(5, 10, [] { return SystemClock::shared().now(); }, DirectPairingClient::pinnedTransport());
  const auto invitation = client.invitation(*text);
  const auto phoneKey = P256PrivateKey::generate();
  // Goes through the encoded text, so the client decodes the invitation as it would a scanned one.
  // Every call uses the same phone key and device ID.
  const auto pairAs = [&](const DirectPairingInvitation& offered) {
    return client.pair(offered.encodedString(), DeviceID("phone-running"), "Test Phone", PlatformKind::iPhone,
                       phoneKey.rawRepresentation());
  };
  // Counts anew from the log at each call, so it can be polled.
  const auto pairLines = [&] {
    const auto lines = agent.requestLogLines();
    return std::count_if(lines.begin(), lines.end(),
                         [](const std::string& line) { return line.find("/kestrova/v2/pair") != std::string::npos; });
  };

  // A wrong pin fails in the handshake, before any byte of the request.
  try {
    // The pin has the right length of 32 bytes and only its value is wrong, so the invitation
    // still decodes and the failure comes from comparing certificates.
    pairAs(reencoded(invitation, invitation.endpoints, Bytes(32, 0x11)));
    FAIL() << "paired with a wrong pin";
  } catch (const DirectPairingClientError& error) {
    EXPECT_EQ(error.errorCase(), DirectPairingClientError::Case::unreachable);
    // A pin mismatch counts as a transport failure, so the client goes through the whole list and
    // keeps one message for each address.
    ASSERT_EQ(error.attempts().size(), invitation.endpoints.size());
    // The agent may offer other addresses that fail for other reasons, so only the loopback entry
    // is searched for the pin message.
    const auto atTheAgent = std::find_if(error.attempts().begin(), error.attempts().end(),
                                         [](const std::string& attempt) { return attempt.starts_with("127.0.0.1: "); });
    ASSERT_NE(atTheAgent, error.attempts().end()) << error.what();
    EXPECT_NE(atTheAgent->find("does not match the pinned certificate"), std::string::npos) << error.what();
  }

  // A closed address first: the client moves on to the agent's own.
  std::vector<DirectPairingEndpoint> endpoints{
      {DirectPairingEndpointKind::lan, "https://127.0.0.2:" + std::to_string(testing::freeLoopbackPort())}};
  // The agent's addresses follow the closed one, so pairing can only succeed after a failed
  // attempt.
  endpoints.insert(endpoints.end(), invitation.endpoints.begin(), invitation.endpoints.end());
  const auto configuration = pairAs(reencoded(invitation, endpoints, invitation.tlsCertificateSHA256));
  EXPECT_EQ(configuration.pairedEndpoint, agent.loopbackEndpoint());
  EXPECT_EQ(configuration.endpoints[0].url, endpoints[0].url);  // lan addresses first
  EXPECT_EQ(configuration.macDeviceID, DeviceID(testing::RunningAgent::macDeviceID));
  EXPECT_EQ(configuration.clientDeviceID, DeviceID("phone-running"));
  EXPECT_EQ(configuration.tlsCertificateSHA256Hex, agent.certificateSHA256Hex());
  // The pin is compared with the agent's own statement and with what an independent TLS client
  // receives, so an error shared by the phone and the agent would still show.
  EXPECT_EQ(configuration.tlsCertificateSHA256Hex, certificateHashSeenByOpenSSL(agent.home(), agent.httpsPort()));

  // Exactly the one pairing reached the agent's request log.
  EXPECT_TRUE(testing::eventually([&] { return pairLines() == 1; }, 10s)) << pairLines() << " pair lines";
  // The poll stops as soon as it sees one line; this pause gives an unwanted second one, such as
  // from the attempt with the wrong pin, time to appear.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(pairLines(), 1);

  // The phone keeps it under the scope the registry chooses: the first computer is the legacy one.
  const UserDefaultsFolders folders{agent.home() / "phone-config", agent.home() / "phone-data"};
  auto registry = *OriginRegistry::appGroup(std::string(DirectLanAppGroupConfigKeys::defaultAppGroupIdentifier), folders);
  const auto scope = registry.scopeForPairing(configuration.macDeviceID.rawValue());
  EXPECT_TRUE(scope.isLegacy());
  const auto defaults = scope.defaults(folders);
  // Stored before the configuration, so that the check below can tell that storing removes an old
  // token.
  defaults->setString(DirectLanAppGroupConfigKeys::bearerToken, "left from an old set-up");
  configuration.store(*defaults);
  registry.upsert(OriginRecord::make(scope.domainIdentifier, configuration.macDeviceID.rawValue(),
                                     configuration.macDisplayName, std::nullopt, configuration.pairedAt));
  EXPECT_FALSE(defaults->object(DirectLanAppGroupConfigKeys::bearerToken));
  EXPECT_EQ(defaults->string(DirectLanAppGroupConfigKeys::endpointURL), configuration.pairedEndpoint);
  // The first computer now holds the legacy scope, so a second one gets a scope named after its
  // own ID.
  EXPECT_EQ(registry.scopeForPairing("another-mac").domainIdentifier, "origin-another-mac");

  // What was stored is enough to talk: a signed, sealed status request, its signed answer opened.
  const auto sequence = std::make_shared<DirectPairedRequestInMemorySequence>();
  // The address is read back from the stored settings, while the phone's private key is passed in
  // separately because the configuration does not hold it.
  const auto endpoint = configuration.endpointConfig(*defaults->string(DirectLanAppGroupConfigKeys::endpointURL),
                                                     phoneKey.rawRepresentation(), NetworkTransferPolicy::onDemand());
  // The sequence object is shared with the relay client below, so both requests of this session
  // take their numbers from one counter.
  const DirectLanSnapshotDownloader downloader(endpoint, DirectLanSnapshotDownloader::standardDataLoader(endpoint), sequence,
                                               [] { return SystemClock::shared().now(); });
  const std::string status = textOf(downloader.getJSONData("status", "v2", "application/json", 1));
  // The word can only be found in opened plaintext, so this also shows that the keys from the
  // pairing fit the agent's.
  EXPECT_NE(status.find("\"agent\""), std::string::npos) << status;

  // This agent has no relay, so it offers no relay credentials.
  const DirectRelayCredentialsClient relayClient(endpoint, sequence);
  // Having no relay is an ordinary answer: the result is empty and nothing is thrown.
  EXPECT_FALSE(relayClient.fetch(SystemClock::shared().now()));
}

}  // namespace phone_pairing_with_agent_test
}  // namespace kestrova
