// The phone's downloader against the agent's own executable: pinned HTTPS, signed requests, sealed
// and signed answers, and the retry policy over the real socket loader.

#include <gtest/gtest.h>

#include "core/lan/DirectLanSnapshotDownloader.h"
#include "core/pairing/DirectEndpointList.h"
#include "core/snapshot/ProviderSnapshot.h"
#include "core/transport/DirectPairedRequestInMemorySequence.h"
#include "platform/net/URLError.h"
#include "support/PairedPhone.h"

namespace kestrova {
namespace {

using namespace std::chrono_literals;

// Leaving the sleeper out passes an empty one; a test that supplies its own can record the waits
// between attempts.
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
  // Checked before any request, so the fetches below cannot pass over an endpoint that lacks
  // pinned HTTPS.
  ASSERT_NO_THROW(endpoint.validateRequiredPinnedHTTPS());
  ASSERT_TRUE(endpoint.encryptedTransport);
  // The pin the phone got through pairing must equal the hash of the certificate the agent holds.
  EXPECT_EQ(phone.pin(), agent.certificateSHA256Hex());

  // Until the first scan has exported the snapshot the route fails with a 5xx, which is retried.
  const auto downloader = downloaderFor(endpoint, {60, {250'000'000}});
  // The policy allows 60 retries 250,000,000 ns apart, so about 15 s of waiting for the first
  // scan. The single listed delay serves each retry, as the two waits in the next test show.
  const auto snapshot = downloader.getDecodedJSON<ProviderSnapshot>("snapshot", "v1", "application/json", 1);
  ASSERT_EQ(snapshot.roots.size(), 1u);
  EXPECT_EQ(snapshot.roots[0].displayName, "Served");
  const auto endpoints = downloader.getDecodedJSON<DirectEndpointList>("endpoints", "v2", "application/json", 1);
  EXPECT_FALSE(endpoints.endpoints.empty());
}

TEST(DirectLanDownloaderWithAgent, AWrongPinOrAnUnreachableAgentFailsWithoutAnAnswer) {
  testing::RunningAgent agent;
  ASSERT_TRUE(agent.ready()) << agent.problem();
  const testing::PairedPhone phone(agent);
  ASSERT_TRUE(phone.paired()) << phone.problem();

  auto wrongPin = phone.endpointConfig();
  // 64 hex digits is the right length for a SHA-256, so the refusal comes from the mismatch and
  // not from a malformed pin.
  wrongPin.serverTrustPolicy.pinnedCertificateSHA256Hex = std::string(64, 'e');
  const auto loggedBefore = agent.requestLogLines().size();
  try {
    // With zero retries the error of the first attempt reaches the caller directly.
    downloaderFor(wrongPin, {0, {}}).getJSONData("endpoints", "v2", "application/json", 1);
    ADD_FAILURE() << "a certificate that is not pinned was trusted";
  } catch (const URLError& error) {
    EXPECT_EQ(error.code(), URLErrorCode::secureConnectionFailed) << error.what();
  }
  // An unchanged count shows that the connection failed in the TLS handshake, before the agent had
  // a request to log.
  EXPECT_EQ(agent.requestLogLines().size(), loggedBefore);

  auto nobodyHome = phone.endpointConfig();
  // Only the address changes; the pin and keys stay valid, so the failure can only be the refused
  // connection.
  nobodyHome.baseURL = "https://127.0.0.1:" + std::to_string(testing::freeLoopbackPort());
  std::vector<std::chrono::nanoseconds> waits;
  try {
    // The sleeper stores each wait instead of sleeping, so the retries run back to back.
    downloaderFor(nobodyHome, {2, {1'000'000}}, [&](std::chrono::nanoseconds wait) { waits.push_back(wait); })
        .getJSONData("endpoints", "v2", "application/json", 1);
    ADD_FAILURE() << "a closed port answered";
  } catch (const URLError& error) {
    EXPECT_EQ(error.code(), URLErrorCode::cannotConnectToHost) << error.what();
  }
  // Two retries make three attempts with two gaps between them; the last failure is thrown without
  // another wait.
  EXPECT_EQ(waits.size(), 2u);
}

}  // namespace
}  // namespace kestrova
