// The phone's downloader against the agent's own executable: pinned HTTPS, signed requests, sealed
// and signed answers, the retry policy over the real socket loader, and the same documents through
// the relay stand-in by either protocol.

#include <gtest/gtest.h>

#include "phone/lan/DirectLanSnapshotDownloader.h"
#include "core/pairing/DirectEndpointList.h"
#include "core/relay/DirectRelayCredentials.h"
#include "phone/relay/DirectRelayCredentialsClient.h"
#include "core/snapshot/DirectLanChangesV2Payload.h"
#include "core/snapshot/ProviderSnapshot.h"
#include "core/transport/DirectPairedRequestInMemorySequence.h"
#include "core/relay/RelayStandIn.h"
#include "platform/net/URLError.h"
#include "support/PairedPhone.h"

namespace kestrova {
namespace direct_lan_downloader_with_agent_test {

using namespace std::chrono_literals;

DirectLanSnapshotDownloader downloaderFor(const DirectLanEndpointConfig& endpoint, DirectLanRetryPolicy policy,
                                          DirectLanSleeper sleeper = {}) {
  return DirectLanSnapshotDownloader(endpoint, DirectLanSnapshotDownloader::standardDataLoader(endpoint),
                                     std::make_shared<DirectPairedRequestInMemorySequence>(),
                                     [] { return SystemClock::shared().now(); }, std::move(policy), std::move(sleeper));
}

TEST(DirectLanDownloaderWithAgent, FetchesSealedDocumentsOverThePinnedListener) {
  testing::RunningAgent agent([](const testing::TemporaryFolder&) { return std::vector<std::string>{"--disable-lazy-index"}; });
  ASSERT_TRUE(agent.ready()) << agent.problem();
  const testing::PairedPhone phone(agent);
  ASSERT_TRUE(phone.paired()) << phone.problem();
  const auto endpoint = phone.endpointConfig();
  ASSERT_NO_THROW(endpoint.validateRequiredPinnedHTTPS());
  ASSERT_TRUE(endpoint.encryptedTransport);
  EXPECT_EQ(phone.pin(), agent.certificateSHA256Hex());

  // Until the first scan has exported the snapshot the route fails with a 5xx, which is retried.
  const auto downloader = downloaderFor(endpoint, {60, {250'000'000}});
  const auto snapshot = downloader.getDecodedJSON<ProviderSnapshot>("snapshot", "v1", "application/json", 1);
  ASSERT_EQ(snapshot.roots.size(), 1u);
  EXPECT_EQ(snapshot.roots[0].displayName, "Served");
  const auto endpoints = downloader.getDecodedJSON<DirectEndpointList>("endpoints", "v2", "application/json", 1);
  EXPECT_FALSE(endpoints.endpoints.empty());
  const auto changes = downloader.getDecodedJSON<DirectLanChangesV2Payload>("changes?since=0", "v2", "application/json", 1);
  EXPECT_EQ(changes.since, 0);
  EXPECT_GE(changes.currentSequence, 0);

  // Both envelope forms open: JSON by default, binary when asked for.
  for (const bool binary : {false, true}) {
    auto made = downloader.makeRequest("snapshot", "v1", 1);
    if (binary) made.urlRequest.setValue("X-Kestrova-Envelope-Encoding", "binary");
    const auto loaded = DirectLanSnapshotDownloader::standardDataLoader(endpoint)(made.urlRequest);
    ASSERT_EQ(loaded.response.statusCode, 200) << textOf(loaded.body);
    EXPECT_EQ(loaded.response.value("Content-Type"), binary ? "application/vnd.kestrova.envelope+binary"
                                                            : "application/vnd.kestrova.direct-envelope+json");
    const auto opened = downloader.decryptIfNeeded(loaded.body, loaded.response, made.urlRequest, "application/json",
                                                   made.sequenceNumber, made.originPath);
    EXPECT_EQ(Json::decode<ProviderSnapshot>(textOf(opened), JsonFormat{}).roots.size(), 1u) << binary;
  }
}

TEST(DirectLanDownloaderWithAgent, AWrongPinOrAnUnreachableAgentFailsWithoutAnAnswer) {
  testing::RunningAgent agent;
  ASSERT_TRUE(agent.ready()) << agent.problem();
  const testing::PairedPhone phone(agent);
  ASSERT_TRUE(phone.paired()) << phone.problem();

  auto wrongPin = phone.endpointConfig();
  wrongPin.serverTrustPolicy.pinnedCertificateSHA256Hex = std::string(64, 'e');
  const auto loggedBefore = agent.requestLogLines().size();
  try {
    downloaderFor(wrongPin, {0, {}}).getJSONData("endpoints", "v2", "application/json", 1);
    ADD_FAILURE() << "a certificate that is not pinned was trusted";
  } catch (const URLError& error) {
    EXPECT_EQ(error.code(), URLErrorCode::secureConnectionFailed) << error.what();
  }
  // No request of it reached the agent (the pairing's own line may still be on its way).
  const auto logged = agent.requestLogLines();
  for (std::size_t at = loggedBefore; at < logged.size(); ++at) {
    EXPECT_EQ(logged[at].find("/kestrova/v2/endpoints"), std::string::npos) << logged[at];
  }

  auto nobodyHome = phone.endpointConfig();
  nobodyHome.baseURL = "https://127.0.0.1:" + std::to_string(testing::freeLoopbackPort());
  std::vector<std::chrono::nanoseconds> waits;
  try {
    downloaderFor(nobodyHome, {2, {1'000'000}}, [&](std::chrono::nanoseconds wait) { waits.push_back(wait); })
        .getJSONData("endpoints", "v2", "application/json", 1);
    ADD_FAILURE() << "a closed port answered";
  } catch (const URLError& error) {
    EXPECT_EQ(error.code(), URLErrorCode::cannotConnectToHost) << error.what();
  }
  EXPECT_EQ(waits.size(), 2u);
}

TEST(DirectLanDownloaderWithAgent, AStoppedAgentIsCannotConnectToHostAfterTheRetries) {
  std::optional<testing::RunningAgent> agent(std::in_place);
  ASSERT_TRUE(agent->ready()) << agent->problem();
  const testing::PairedPhone phone(*agent);
  ASSERT_TRUE(phone.paired()) << phone.problem();
  std::vector<std::chrono::nanoseconds> waits;
  const auto downloader = downloaderFor(phone.endpointConfig(), {2, {1'000'000, 2'000'000}},
                                        [&](std::chrono::nanoseconds wait) { waits.push_back(wait); });
  EXPECT_NO_THROW(downloader.getJSONData("endpoints", "v2", "application/json", 1));
  agent.reset();
  try {
    downloader.getJSONData("endpoints", "v2", "application/json", 1);
    ADD_FAILURE() << "a stopped agent answered";
  } catch (const URLError& error) {
    EXPECT_EQ(error.code(), URLErrorCode::cannotConnectToHost) << error.what();
  }
  EXPECT_EQ(waits, (std::vector<std::chrono::nanoseconds>{1ms, 2ms}));
}

// The agent holds its tunnel at the relay stand-in by the bridge of one protocol: the WebSocket
// bridge (protocol 2) with a token minted from its enrolment, which the phone learns with its relay
// credentials over the pinned direct route; the long-poll bridge (protocol 1) with tokens the
// stand-in was given (that bridge takes its token only from the command line, never from the token
// file). Then the phone fetches the documents through the relay alone, the change feed's query
// included: protocol 1 carries it encoded inside the last path segment.
void fetchThroughTheRelay(int protocolVersion) {
  const bool websocket = protocolVersion >= 2;
  testing::RelayStandIn relay(websocket ? std::vector<std::string>{"--base", "/relay", "--enroll-token", "enrol-phone",
                                                                   "--target-device-id", testing::RunningAgent::macDeviceID}
                                        : std::vector<std::string>{"--base", "/relay", "--bridge-token", "bridge-1",
                                                                   "--relay-token", "phone-1", "--poll-hold-ms", "500"});
  testing::RunningAgent agent([&](const testing::TemporaryFolder& home) {
    std::vector<std::string> arguments{
        "--disable-lazy-index", "--enable-relay-bridge", "--relay-transport", websocket ? "websocket" : "longpoll",
        "--relay-bridge-base-url", relay.url("/relay"), "--relay-bridge-tunnel-id", "tunnel-relayed",
        "--relay-bridge-target-device-id", testing::RunningAgent::macDeviceID};
    if (websocket) {
      arguments.insert(arguments.end(), {"--relay-bridge-token-file", (home / "relay" / "bridge-token").string(),
                                         "--relay-enroll-token-file", home.write("relay/enroll-token", "enrol-phone\n").string()});
    } else {
      arguments.insert(arguments.end(), {"--relay-bridge-token", "bridge-1", "--relay-bridge-poll-interval", "0.05"});
    }
    return arguments;
  });
  ASSERT_TRUE(agent.ready()) << agent.problem();
  const testing::PairedPhone phone(agent);
  ASSERT_TRUE(phone.paired()) << phone.problem();
  auto endpoint = phone.endpointConfig();
  const auto sequence = std::make_shared<DirectPairedRequestInMemorySequence>();

  DirectRelayEndpointConfig relayRoute{relay.url("/relay"), "tunnel-relayed", DeviceID(testing::RunningAgent::macDeviceID),
                                       "phone-1", protocolVersion};
  if (websocket) {
    // The agent answers 503 until its bridge token is enrolled; the phone simply asks again.
    std::optional<DirectRelayCredentials> credentials;
    ASSERT_TRUE(testing::eventually(
        [&] {
          try {
            credentials = DirectRelayCredentialsClient(endpoint, sequence).fetch(SystemClock::shared().now());
            return credentials.has_value();
          } catch (const std::exception&) {
            return false;
          }
        },
        std::chrono::seconds(60)))
        << agent.log();
    relayRoute.tunnelID = credentials->tunnelID;
    relayRoute.relayAccessToken = credentials->relayToken;
  }
  endpoint.relayTransport = relayRoute;
  ASSERT_NO_THROW(endpoint.validateRequiredPinnedHTTPS());
  // Until the bridge holds the tunnel and the first scan has run, the relay or the agent answer 5xx.
  const DirectLanSnapshotDownloader downloader(endpoint, DirectLanSnapshotDownloader::standardDataLoader(endpoint),
                                               sequence, [] { return SystemClock::shared().now(); },
                                               {120, {250'000'000}});
  const auto snapshot = downloader.getDecodedJSON<ProviderSnapshot>("snapshot", "v1", "application/json", 1);
  ASSERT_EQ(snapshot.roots.size(), 1u);
  EXPECT_EQ(snapshot.roots[0].displayName, "Served");
  EXPECT_FALSE(downloader.getDecodedJSON<DirectEndpointList>("endpoints", "v2", "application/json", 1).endpoints.empty());
  EXPECT_EQ(downloader.getDecodedJSON<DirectLanChangesV2Payload>("changes?since=0", "v2", "application/json", 1).since, 0);
  // Only the WebSocket bridge's agent mints relay tokens; the long-poll agent has no credentials to hand out.
  if (websocket) {
    EXPECT_EQ(downloader.getDecodedJSON<DirectRelayCredentials>("relay-credentials", "v2", "application/json", 1).tunnelID,
              relayRoute.tunnelID);
  }
}

TEST(DirectLanDownloaderWithAgent, DocumentsThroughTheRelayByProtocolOne) { fetchThroughTheRelay(1); }
TEST(DirectLanDownloaderWithAgent, DocumentsThroughTheRelayByProtocolTwo) { fetchThroughTheRelay(2); }

}  // namespace direct_lan_downloader_with_agent_test
}  // namespace kestrova
