// File contents from the agent's content route into a resumable partial file: sealed windows over
// the pinned direct route and through the relay stand-in, and a plain stream resumed part-way.

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "phone/lan/DirectLanKeepAlivePool.h"
#include "phone/lan/DirectLanSnapshotDownloader.h"
#include "core/relay/DirectRelayCredentials.h"
#include "phone/relay/DirectRelayCredentialsClient.h"
#include "core/relay/RelayStandIn.h"
#include "core/snapshot/ProviderSnapshot.h"
#include "core/transport/DirectPairedRequestInMemorySequence.h"
#include "platform/files/WholeFile.h"
#include "support/PairedPhone.h"

namespace kestrova {
namespace direct_lan_content_transfers_with_agent_test {

constexpr std::int64_t kMiB = 1048576;

// Bytes that differ from window to window, so a window written at the wrong offset shows.
std::string patterned(std::int64_t size) {
  std::string content(static_cast<std::size_t>(size), '\0');
  for (std::size_t index = 0; index < content.size(); ++index) content[index] = static_cast<char>((index * 7 + index / 4093) & 0xFF);
  return content;
}

// The standard streaming loader, keeping each request as it was sent.
struct RecordingLoader {
  DirectLanStreamingLoader inner;
  std::mutex lock;
  std::vector<DirectLanURLRequest> sent;

  DirectLanStreamingLoader loader() {
    return [this](const DirectLanURLRequest& request, DirectLanStreamingResponseHandler& handler) {
      {
        std::lock_guard guard(lock);
        sent.push_back(request);
      }
      return inner(request, handler);
    };
  }
};

DirectLanSnapshotDownloader downloaderFor(const DirectLanEndpointConfig& endpoint,
                                          std::shared_ptr<DirectPairedRequestSequencing> sequence =
                                              std::make_shared<DirectPairedRequestInMemorySequence>(),
                                          int retries = 60) {
  return DirectLanSnapshotDownloader(endpoint, DirectLanSnapshotDownloader::standardDataLoader(endpoint), std::move(sequence),
                                     [] { return SystemClock::shared().now(); }, {retries, {250'000'000}});
}

// The item of that name in the agent's snapshot; the route fails with a 5xx (retried) until the
// first scan has exported it.
ProviderItemSnapshot itemNamed(const DirectLanSnapshotDownloader& downloader, const std::string& name) {
  const auto snapshot = downloader.getDecodedJSON<ProviderSnapshot>("snapshot", "v1", "application/json", 1);
  for (const auto& item : snapshot.items) {
    if (item.name == name) return item;
  }
  throw std::runtime_error("no item " + name + " in the snapshot");
}

// 3 MiB + 1 byte from offset 0: four windows, the first without If-Range, the others with the
// entity tag the first answer carried.
void expectFourWindows(const DirectLanSnapshotDownloader& downloader, const ProviderItemSnapshot& item,
                       const std::string& content, const std::filesystem::path& destination, bool keepAlive) {
  RecordingLoader recording{DirectLanSnapshotDownloader::standardStreamingLoader(downloader.config())};
  auto state = DirectLanPartialDownloadState::forDestination(item, destination);
  std::vector<std::pair<std::int64_t, std::int64_t>> reported;
  downloader.withStreamingLoader(recording.loader())
      .downloadEncryptedWindows("files/" + item.itemID.rawValue() + "/content", state, 2, true,
                                [&](std::int64_t received, std::int64_t total) { reported.emplace_back(received, total); });

  const std::vector<std::string> ranges{"bytes=0-1048575", "bytes=1048576-2097151", "bytes=2097152-3145727",
                                        "bytes=3145728-3145728"};
  ASSERT_EQ(recording.sent.size(), ranges.size());
  for (std::size_t index = 0; index < ranges.size(); ++index) {
    const auto& request = recording.sent[index];
    EXPECT_EQ(request.value("Range"), ranges[index]);
    EXPECT_EQ(request.value("If-Range"), index == 0 ? std::nullopt : state.validator) << index;
    EXPECT_EQ(request.value("X-Kestrova-Envelope-Encoding"), "binary") << index;
    EXPECT_EQ(request.value(DirectLanKeepAlive::requestHeader), keepAlive ? std::optional<std::string>("1") : std::nullopt)
        << index;
  }
  EXPECT_TRUE(state.validator);
  EXPECT_EQ(state.resumeOffset, static_cast<std::int64_t>(content.size()));
  EXPECT_TRUE(WholeFile::read(state.partialURL) == content) << "the partial file differs from the served file";
  ASSERT_FALSE(reported.empty());
  EXPECT_EQ(reported.back(), std::make_pair(state.resumeOffset, state.resumeOffset));
}

TEST(DirectLanContentTransfersWithAgent, SealedWindowsOverThePinnedDirectRoute) {
  const std::string content = patterned(3 * kMiB + 1);
  // Long enough for windows fetched two at a time to finish in any order.
  const std::string larger = patterned(9 * kMiB + 3).substr(5);
  testing::RunningAgent agent([&](const testing::TemporaryFolder& home) {
    home.write("Served/large.bin", content);
    home.write("Served/larger.bin", larger);
    return std::vector<std::string>{"--disable-lazy-index"};
  });
  ASSERT_TRUE(agent.ready()) << agent.problem();
  const testing::PairedPhone phone(agent);
  ASSERT_TRUE(phone.paired()) << phone.problem();
  const auto downloader = downloaderFor(phone.endpointConfig());
  const auto item = itemNamed(downloader, "large.bin");
  ASSERT_EQ(item.size, 3 * kMiB + 1);

  expectFourWindows(downloader, item, content, agent.home().folder("Phone") / "large.bin", true);
  // The last window's connection waits in the pool for the next request.
  EXPECT_EQ(DirectLanKeepAlivePool::shared().idleCount(), 1u);

  // The downloader's own loader: windows asked ahead over the pooled connection and one of the
  // transfer's own, written in order all the same.
  const auto largerItem = itemNamed(downloader, "larger.bin");
  auto state = DirectLanPartialDownloadState::forDestination(largerItem, agent.home().folder("Phone") / "larger.bin");
  std::vector<std::int64_t> reported;
  downloader.downloadEncryptedWindows("files/" + largerItem.itemID.rawValue() + "/content", state, 2, true,
                                      [&](std::int64_t received, std::int64_t) { reported.push_back(received); });
  EXPECT_EQ(state.resumeOffset, static_cast<std::int64_t>(larger.size()));
  EXPECT_TRUE(WholeFile::read(state.partialURL) == larger) << "the partial file differs from the served file";
  EXPECT_TRUE(std::is_sorted(reported.begin(), reported.end())) << "progress went backwards";
  ASSERT_FALSE(reported.empty());
  EXPECT_EQ(reported.back(), state.resumeOffset);
  EXPECT_EQ(DirectLanKeepAlivePool::shared().idleCount(), 1u);
}

TEST(DirectLanContentTransfersWithAgent, SealedWindowsThroughTheRelayAskForNoKeepAlive) {
  const std::string content = patterned(3 * kMiB + 1);
  testing::RelayStandIn relay({"--base", "/relay", "--enroll-token", "enrol-phone", "--target-device-id",
                               testing::RunningAgent::macDeviceID});
  testing::RunningAgent agent([&](const testing::TemporaryFolder& home) {
    home.write("Served/large.bin", content);
    return std::vector<std::string>{"--disable-lazy-index", "--enable-relay-bridge", "--relay-transport", "websocket",
                                    "--relay-bridge-base-url", relay.url("/relay"), "--relay-bridge-tunnel-id",
                                    "tunnel-relayed", "--relay-bridge-target-device-id", testing::RunningAgent::macDeviceID,
                                    "--relay-bridge-token-file", (home / "relay" / "bridge-token").string(),
                                    "--relay-enroll-token-file", home.write("relay/enroll-token", "enrol-phone\n").string()};
  });
  ASSERT_TRUE(agent.ready()) << agent.problem();
  const testing::PairedPhone phone(agent);
  ASSERT_TRUE(phone.paired()) << phone.problem();
  auto endpoint = phone.endpointConfig();
  const auto sequence = std::make_shared<DirectPairedRequestInMemorySequence>();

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
  endpoint.relayTransport = DirectRelayEndpointConfig{relay.url("/relay"), credentials->tunnelID,
                                                      DeviceID(testing::RunningAgent::macDeviceID), credentials->relayToken, 2};
  const auto downloader = downloaderFor(endpoint, sequence, 120);
  const auto item = itemNamed(downloader, "large.bin");
  expectFourWindows(downloader, item, content, agent.home().folder("Phone") / "large.bin", false);
}

TEST(DirectLanContentTransfersWithAgent, APlainStreamResumesWithAnOpenRangeAndIfRange) {
  const std::string content = patterned(kMiB + 123);
  testing::RunningAgent agent([&](const testing::TemporaryFolder& home) {
    home.write("Served/plain.bin", content);
    return std::vector<std::string>{"--disable-lazy-index", "--lan-api-token-file", home.write("token", "plain-secret\n").string(),
                                    "--lan-api-allow-bearer"};
  });
  ASSERT_TRUE(agent.ready()) << agent.problem();
  DirectLanEndpointConfig endpoint;
  endpoint.baseURL = agent.loopbackEndpoint();
  endpoint.bearerToken = "plain-secret";
  endpoint.serverTrustPolicy.pinnedCertificateSHA256Hex = agent.certificateSHA256Hex();
  const auto downloader = downloaderFor(endpoint);
  const auto item = itemNamed(downloader, "plain.bin");
  const std::string path = "files/" + item.itemID.rawValue() + "/content";

  // A first whole stream teaches the entity tag.
  RecordingLoader recording{DirectLanSnapshotDownloader::standardStreamingLoader(endpoint)};
  auto whole = DirectLanPartialDownloadState::forDestination(item, agent.home().folder("Phone") / "whole.bin");
  downloader.withStreamingLoader(recording.loader()).downloadPlainStream(path, whole, 1);
  ASSERT_TRUE(whole.validator);
  EXPECT_TRUE(WholeFile::read(whole.partialURL) == content);

  auto resumed = DirectLanPartialDownloadState::forDestination(item, agent.home().folder("Phone") / "plain.bin");
  resumed.write(bytesOf(std::string_view(content).substr(0, 500)), 0);
  resumed.validator = whole.validator;
  std::int64_t lastReceived = 0;
  downloader.withStreamingLoader(recording.loader())
      .downloadPlainStream(path, resumed, 2, [&](std::int64_t received, std::int64_t) { lastReceived = received; });

  ASSERT_EQ(recording.sent.size(), 2u);
  EXPECT_FALSE(recording.sent[0].value("Range"));
  EXPECT_FALSE(recording.sent[0].value("If-Range"));
  EXPECT_EQ(recording.sent[1].value("Range"), "bytes=500-");
  EXPECT_EQ(recording.sent[1].value("If-Range"), whole.validator);
  EXPECT_FALSE(recording.sent[1].value(DirectLanKeepAlive::requestHeader));
  EXPECT_EQ(resumed.resumeOffset, static_cast<std::int64_t>(content.size()));
  EXPECT_EQ(lastReceived, resumed.resumeOffset);
  EXPECT_TRUE(WholeFile::read(resumed.partialURL) == content) << "the resumed file differs from the served file";
}

}  // namespace direct_lan_content_transfers_with_agent_test
}  // namespace kestrova
