// The phone's writer against the agent's own executable: pinned HTTPS, signed requests, sealed
// bodies both ways, the agent's file routes and its upload staging.

#include <gtest/gtest.h>

#include <functional>

#include "phone/lan/DirectLanAppGroupConfigReader.h"
#include "core/files/DirectLanContentHash.h"
#include "phone/lan/DirectLanMutationClient.h"
#include "phone/lan/DirectLanSnapshotDownloader.h"
#include "core/snapshot/ProviderSnapshot.h"
#include "core/relay/DirectRelayWebSocketBridge.h"
#include "core/relay/RelayStandIn.h"
#include "core/transport/DirectLanPrivateKeyStore.h"
#include "core/transport/DirectPairedRequestInMemorySequence.h"
#include "platform/files/AtomicFile.h"
#include "platform/keystore/FileKeyStore.h"
#include "platform/files/WholeFile.h"
#include "platform/net/URLError.h"
#include "support/PairedPhone.h"

namespace kestrova {
namespace direct_lan_mutation_with_agent_test {

// A file of `size` bytes that no two offsets of a chunk share by accident.
std::filesystem::path patternedFile(const testing::TemporaryFolder& folder, const std::string& name, std::size_t size,
                                    unsigned seed = 131) {
  std::string bytes(size, '\0');
  // The value depends on index and seed alone, so writing the same name again with another seed
  // keeps the length and changes the bytes: index 2 gives 262 >> 3 = 32 with seed 131, but 14 >> 3
  // = 1 with seed 7.
  for (std::size_t index = 0; index < size; ++index) bytes[index] = static_cast<char>((index * seed) >> 3);
  return folder.write(name, bytes);
}

// Item IDs come from the agent, so the root's ID is read from a signed snapshot request. The
// caller passes its own sequence in, and the later mutations go on counting from where this
// request left off.
ItemID servedRoot(const DirectLanEndpointConfig& endpoint, std::shared_ptr<DirectPairedRequestSequencing> sequence) {
  const DirectLanSnapshotDownloader downloader(endpoint, DirectLanSnapshotDownloader::standardDataLoader(endpoint),
                                               std::move(sequence), [] { return SystemClock::shared().now(); },
                                               {60, {250'000'000}});
  // at(0) throws on a snapshot without roots, which ends the test here rather than at a later call
  // with a meaningless ID.
  return downloader.getDecodedJSON<ProviderSnapshot>("snapshot", "v1", "application/json", 1).roots.at(0).rootItemID;
}

// The standard loader with a record of the answered requests (method, offset header). Before chunk number `chunksBeforeCut` (from 0) it runs `cut`, as when the computer
// goes away mid-upload, and then tries to send that chunk all the same.
struct RecordingLoader {
  // Filled only once the inner loader has returned. A request that throws leaves no entry, and one
  // without an offset header is noted as "-".
  std::vector<std::pair<std::string, std::string>> sent;
  // The default of -1 means no cut: the count only moves further below zero and never equals 0.
  int chunksBeforeCut = -1;
  // Must be set whenever chunksBeforeCut is 0 or more, since calling an empty std::function
  // throws.
  std::function<void()> cut;

  // The returned loader keeps a pointer to this recorder, so the recorder must stay in place and
  // outlive every client that uses the loader.
  DirectLanUploadLoader wrap(const DirectLanServerTrustPolicy& policy) {
    auto inner = DirectLanUploadLoaders::defaultUploadLoader(policy);
    return [this, inner](const DirectLanURLRequest& request, const Bytes& body) {
      const auto offset = request.value("X-Kestrova-Upload-Offset");
      // The offset test comes first, so requests without that header do not use up the count.
      // Starting from 3, the chunks compare 3, 2, 1 and 0, and the cut runs before the fourth.
      if (offset && chunksBeforeCut-- == 0) cut();
      auto answer = inner(request, body);
      sent.emplace_back(request.httpMethod, offset.value_or("-"));
      return answer;
    };
  }
};

TEST(DirectLanMutationWithAgent, CreatesReplacesMovesAndDeletesOverThePinnedSealedListener) {
  testing::RunningAgent agent([](const testing::TemporaryFolder&) { return std::vector<std::string>{"--disable-lazy-index"}; });
  ASSERT_TRUE(agent.ready()) << agent.problem();
  const testing::PairedPhone phone(agent);
  ASSERT_TRUE(phone.paired()) << phone.problem();
  const auto endpoint = phone.endpointConfig();
  // One sequence serves the downloader and the client, so that requests signed for the same phone
  // do not start numbering twice.
  const auto sequence = std::make_shared<DirectPairedRequestInMemorySequence>();
  const ItemID root = servedRoot(endpoint, sequence);
  const auto served = agent.home() / "Served";
  const testing::TemporaryFolder phoneFolder;
  const DirectLanMutationClient client(endpoint, phoneFolder / "uploads", sequence);

  // The names hold a space, an ampersand and a non-ASCII letter. The checks on disk show that they
  // arrive unchanged.
  const auto folder = client.createFolder(root, "Docs é");
  EXPECT_EQ(folder.kind, ItemKind::folder);
  EXPECT_TRUE(std::filesystem::is_directory(served / "Docs é"));
  const auto created = client.createFileContent(folder.itemID, "a b&c.txt", bytesOf("hello"));
  EXPECT_EQ(WholeFile::read(served / "Docs é" / "a b&c.txt"), "hello");
  // This hash is the base version of the replace that follows, so there is no point in going on
  // without it.
  ASSERT_TRUE(created.contentHash);

  const auto replaced = client.replaceFileContent(created.itemID, bytesOf("hello again"), created.contentHash);
  EXPECT_EQ(WholeFile::read(served / "Docs é" / "a b&c.txt"), "hello again");
  // The returned hash has to describe the bytes on disk, because the phone will send it as the
  // base of its next write. Just below it serves as the stale base.
  EXPECT_EQ(replaced.contentHash, DirectLanContentHash::sha256Hex(served / "Docs é" / "a b&c.txt"));

  // Another writer changed the file on the computer: a write based on the older version is refused.
  AtomicFile::write(served / "Docs é" / "a b&c.txt", std::string_view("the other writer's bytes"));
  try {
    client.replaceFileContent(created.itemID, bytesOf("stale"), replaced.contentHash);
    ADD_FAILURE() << "a stale base hash was accepted";
  } catch (const DirectLanMutationClientError& error) {
    EXPECT_EQ(error.errorCase(), DirectLanMutationClientError::Case::conflict) << error.what();
  }
  // The refusal must come before anything is written: the other writer's bytes are still whole.
  EXPECT_EQ(WholeFile::read(served / "Docs é" / "a b&c.txt"), "the other writer's bytes");

  // One call changes both parent and name here, while the next keeps the parent and only renames.
  // Each step uses the ID returned by the one before, so the test does not rely on an ID surviving
  // a move.
  const auto moved = client.moveItem(created.itemID, root, "moved.txt");
  EXPECT_EQ(moved.name, "moved.txt");
  EXPECT_TRUE(std::filesystem::exists(served / "moved.txt"));
  const auto renamed = client.moveItem(moved.itemID, root, "renamed.txt");
  EXPECT_TRUE(std::filesystem::exists(served / "renamed.txt"));
  EXPECT_FALSE(std::filesystem::exists(served / "moved.txt"));
  const auto deleted = client.deleteItem(renamed.itemID);
  EXPECT_EQ(deleted.disposition, "trashed");
  EXPECT_FALSE(std::filesystem::exists(served / "renamed.txt"));

  // A file above the chunk size goes in chunks and arrives byte for byte.
  const auto source = patternedFile(phoneFolder, "big.bin", 9 * 1024 * 1024 + 7);
  std::vector<std::int64_t> done;
  const auto uploaded = client.createFileContent(root, "big.bin", source, DirectLanMutationClient::defaultUploadChunkSize,
                                                 std::nullopt, [&](std::int64_t bytes, std::int64_t) { done.push_back(bytes); });
  EXPECT_EQ(uploaded.size, 9 * 1024 * 1024 + 7);
  EXPECT_EQ(DirectLanContentHash::sha256Hex(served / "big.bin"), DirectLanContentHash::sha256Hex(source));
  // The size is 9437191 bytes: two chunks of 4194304 and a last one of 1048583. Progress starts
  // with 0 before any chunk, follows each chunk, and reports the total once more at the end.
  EXPECT_EQ(done, (std::vector<std::int64_t>{0, 4194304, 8388608, 9437191, 9437191}));
  EXPECT_TRUE(std::filesystem::is_empty(phoneFolder / "uploads")) << "the session ends with the commit";
}

TEST(DirectLanMutationWithAgent, TheConfigurationReadBackFromTheAppGroupReachesTheAgent) {
  testing::RunningAgent agent([](const testing::TemporaryFolder&) { return std::vector<std::string>{"--disable-lazy-index"}; });
  ASSERT_TRUE(agent.ready()) << agent.problem();
  const testing::PairedPhone phone(agent);
  ASSERT_TRUE(phone.paired()) << phone.problem();

  // What the pairing client leaves behind: the defaults keys, and the key in the key store.
  const testing::TemporaryFolder appGroup;
  // The same folders and key store are handed to the reader below, which gets nothing from the
  // phone object directly.
  const UserDefaultsFolders folders{appGroup / "config", appGroup / "data"};
  const auto keyStore = std::make_shared<FileKeyStore>(appGroup / "keys");
  phone.pairing().store(*OriginScope::legacy().defaults(folders));
  DirectLanPrivateKeyStore(keyStore, std::string(DirectLanPrivateKeyStore::service),
                           std::string(DirectLanPrivateKeyStore::clientPrivateKeyAccount))
      .writePrivateKeyRawRepresentation(phone.key().rawRepresentation());

  const auto endpoint = DirectLanAppGroupConfigReader::forScope(OriginScope::legacy(), keyStore, folders).endpointConfig();
  EXPECT_EQ(endpoint, phone.endpointConfig());
  const auto sequence = std::make_shared<DirectPairedRequestInMemorySequence>();
  // Equal settings alone do not show that the stored key works; a signed request that the agent
  // accepts does. No upload folder is given, as creating a folder stages no file.
  const auto created = DirectLanMutationClient(endpoint, std::nullopt, sequence).createFolder(servedRoot(endpoint, sequence), "Read back");
  EXPECT_EQ(created.name, "Read back");
  EXPECT_TRUE(std::filesystem::is_directory(agent.home() / "Served" / "Read back"));
}

TEST(DirectLanMutationWithAgent, ResumesAnUploadCutByAnAgentKilledAndRestartedFromItsStagedCount) {
  testing::RunningAgent agent([](const testing::TemporaryFolder&) { return std::vector<std::string>{"--disable-lazy-index"}; });
  ASSERT_TRUE(agent.ready()) << agent.problem();
  const testing::PairedPhone phone(agent);
  ASSERT_TRUE(phone.paired()) << phone.problem();
  const auto endpoint = phone.endpointConfig();
  const auto sequence = std::make_shared<DirectPairedRequestInMemorySequence>();
  const ItemID root = servedRoot(endpoint, sequence);
  const testing::TemporaryFolder phoneFolder;
  constexpr std::int64_t chunk = DirectLanMutationClient::defaultUploadChunkSize;
  // Exactly 25 chunks of 4 MiB, so the resumed upload has no short chunk at the end.
  constexpr std::int64_t size = 100 * 1024 * 1024;
  const auto source = patternedFile(phoneFolder, "large.bin", size);

  // The agent dies after the third chunk; its staged bytes are all that is left of the upload.
  RecordingLoader first;
  first.chunksBeforeCut = 3;
  first.cut = [&] { agent.kill(); };
  // The uploads folder, the source and the sequence are shared with the second client. The folder
  // is what lets a new client find the session that this one leaves unfinished.
  const DirectLanMutationClient cut(endpoint, phoneFolder / "uploads", sequence, first.wrap(endpoint.serverTrustPolicy));
  EXPECT_ANY_THROW(cut.createFileContent(root, "large.bin", source));
  // Only answered requests are recorded, so three entries are the three chunks. It also shows that
  // a fresh upload does not ask for a staged count first.
  EXPECT_EQ(first.sent.size(), 3u) << "the fourth chunk met no agent";
  ASSERT_TRUE(agent.restart()) << agent.problem();
  // Staged bytes must not show under the served name before the commit, not even after a crash.
  EXPECT_FALSE(std::filesystem::exists(agent.home() / "Served" / "large.bin"));

  RecordingLoader second;
  // A new client object stands for a restarted phone process: it has nothing in memory from the
  // first attempt. The endpoint from before the restart is still used.
  const DirectLanMutationClient resumed(endpoint, phoneFolder / "uploads", sequence, second.wrap(endpoint.serverTrustPolicy));
  std::vector<std::int64_t> done;
  const auto created = resumed.createFileContent(root, "large.bin", source, chunk, std::nullopt,
                                                 [&](std::int64_t bytes, std::int64_t) { done.push_back(bytes); });
  std::vector<std::pair<std::string, std::string>> expected{{"GET", "-"}};  // the staged count first
  // Offsets run from 12582912 to 100663296, which makes 22 of the 25 chunks. With the GET and the
  // POST, 24 requests are expected.
  for (std::int64_t offset = 3 * chunk; offset < size; offset += chunk) expected.emplace_back("PUT", std::to_string(offset));
  expected.emplace_back("POST", "-");
  EXPECT_EQ(second.sent, expected) << "only the missing chunks, then the commit";
  // front() on an empty vector is undefined, so the test stops here if no progress was reported.
  ASSERT_FALSE(done.empty());
  EXPECT_EQ(done.front(), 3 * chunk) << "the upload goes on from the agent's count";
  EXPECT_EQ(created.size, size);
  EXPECT_EQ(DirectLanContentHash::sha256Hex(agent.home() / "Served" / "large.bin"), DirectLanContentHash::sha256Hex(source));
  EXPECT_TRUE(std::filesystem::is_empty(phoneFolder / "uploads"));
}

TEST(DirectLanMutationWithAgent, BytesThatDoNotMatchTheAnnouncedHashEndTheSession) {
  testing::RunningAgent agent([](const testing::TemporaryFolder&) { return std::vector<std::string>{"--disable-lazy-index"}; });
  ASSERT_TRUE(agent.ready()) << agent.problem();
  const testing::PairedPhone phone(agent);
  ASSERT_TRUE(phone.paired()) << phone.problem();
  const auto endpoint = phone.endpointConfig();
  const auto sequence = std::make_shared<DirectPairedRequestInMemorySequence>();
  const ItemID root = servedRoot(endpoint, sequence);
  const testing::TemporaryFolder phoneFolder;
  const auto source = patternedFile(phoneFolder, "changing.bin", 300'000);
  const DirectLanMutationClient client(endpoint, phoneFolder / "uploads", sequence);

  // The file changes after it was hashed and before its first chunk is read.
  bool rewritten = false;
  // The progress callback serves as the hook: its first report, of 0 bytes, comes after the
  // hashing and before the first chunk is read.
  const auto rewrite = [&](std::int64_t, std::int64_t) {
    // exchange returns the old value, so the file is rewritten on the first report only. The
    // length stays at 300000 bytes, which leaves the hash as the only thing that can give the
    // change away.
    if (!std::exchange(rewritten, true)) patternedFile(phoneFolder, "changing.bin", 300'000, 7);
  };
  try {
    client.createFileContent(root, "changing.bin", source, 100'000, std::nullopt, rewrite);
    ADD_FAILURE() << "the agent accepted bytes that do not match their hash";
  } catch (const DirectLanMutationClientError& error) {
    EXPECT_EQ(error.statusCode(), 422) << error.what();
  }
  // Unlike an upload that was cut off, a rejected one leaves no session behind, so a later attempt
  // does not resume from bytes that can never match.
  EXPECT_TRUE(std::filesystem::is_empty(phoneFolder / "uploads"));
  EXPECT_FALSE(std::filesystem::exists(agent.home() / "Served" / "changing.bin"));
}

TEST(DirectLanMutationWithAgent, UploadsThroughTheRelay) {
  testing::RunningAgent agent([](const testing::TemporaryFolder&) { return std::vector<std::string>{"--disable-lazy-index"}; });
  ASSERT_TRUE(agent.ready()) << agent.problem();
  const testing::PairedPhone phone(agent);
  ASSERT_TRUE(phone.paired()) << phone.problem();
  const auto sequence = std::make_shared<DirectPairedRequestInMemorySequence>();
  // The root is fetched over the direct endpoint, before the relay is set up. Its ID is equally
  // valid for the upload through the tunnel.
  const ItemID root = servedRoot(phone.endpointConfig(), sequence);

  testing::RelayStandIn relay({"--base", "/relay", "--bridge-token", "bridge-token-1"});
  testing::TemporaryFolder spools;
  DirectRelayWebSocketBridgeConfiguration bridgeSettings;
  bridgeSettings.relayBaseURL = relay.url("/relay");
  bridgeSettings.tunnelID = "tunnel-1";
  bridgeSettings.targetDeviceID = testing::RunningAgent::macDeviceID;
  bridgeSettings.bridgeToken = "bridge-token-1";
  // The bridge hands relayed requests to the agent's plain HTTP port on the same machine, not to
  // the pinned HTTPS listener.
  bridgeSettings.localOriginBaseURL = "http://127.0.0.1:" + std::to_string(agent.httpPort());
  bridgeSettings.spoolParentDirectory = spools.path();
  DirectRelayWebSocketBridge bridge(bridgeSettings);
  bridge.start();
  // start() does not mean connected. Without this wait the upload could reach the relay before the
  // tunnel has a bridge at its other end.
  ASSERT_TRUE(testing::eventually([&] { return bridge.isConnected(); }, std::chrono::seconds(30)));

  auto endpoint = phone.endpointConfig();
  // Tunnel and device must name the same pair as the bridge settings above, while the phone's
  // token is a different one from the bridge's.
  endpoint.relayTransport = DirectRelayEndpointConfig{relay.url("/relay"), "tunnel-1",
                                                      DeviceID(testing::RunningAgent::macDeviceID), "relay-token", 2};
  const testing::TemporaryFolder phoneFolder;
  const auto source = patternedFile(phoneFolder, "relayed.bin", 250'000);
  const DirectLanMutationClient client(endpoint, phoneFolder / "uploads", sequence);
  // 250000 bytes in chunks of 100000 make three, the last of 50000, so the relay carries a session
  // of several requests and not just one body.
  const auto created = client.createFileContent(root, "relayed.bin", source, 100'000);
  EXPECT_EQ(created.size, 250'000);
  EXPECT_EQ(DirectLanContentHash::sha256Hex(agent.home() / "Served" / "relayed.bin"), DirectLanContentHash::sha256Hex(source));
  bridge.stop();
}

}  // namespace direct_lan_mutation_with_agent_test
}  // namespace kestrova
