// The phone's writer against the agent's own executable: pinned HTTPS, signed requests, sealed
// bodies both ways, the agent's file routes and its upload staging.

#include <gtest/gtest.h>

#include "core/lan/DirectLanContentHash.h"
#include "core/lan/DirectLanMutationClient.h"
#include "core/lan/DirectLanSnapshotDownloader.h"
#include "core/snapshot/ProviderSnapshot.h"
#include "core/transport/DirectPairedRequestInMemorySequence.h"
#include "platform/files/AtomicFile.h"
#include "platform/files/WholeFile.h"
#include "support/PairedPhone.h"

namespace kestrova {
namespace {

TEST(DirectLanMutationWithAgent, CreatesReplacesMovesAndDeletesOverThePinnedSealedListener) {
  testing::RunningAgent agent([](const testing::TemporaryFolder&) { return std::vector<std::string>{"--disable-lazy-index"}; });
  ASSERT_TRUE(agent.ready()) << agent.problem();
  const testing::PairedPhone phone(agent);
  ASSERT_TRUE(phone.paired()) << phone.problem();
  const auto endpoint = phone.endpointConfig();
  // The downloader and the mutation client sign for the same pairing, so they share one sequence
  // instead of each counting on its own.
  const auto sequence = std::make_shared<DirectPairedRequestInMemorySequence>();
  const DirectLanSnapshotDownloader downloader(endpoint, DirectLanSnapshotDownloader::standardDataLoader(endpoint), sequence,
                                               [] { return SystemClock::shared().now(); }, {60, {250'000'000}});
  // The root's item ID is the parent for the calls below. If the snapshot has no root, at(0)
  // throws instead of reading past the end.
  const ItemID root = downloader.getDecodedJSON<ProviderSnapshot>("snapshot", "v1", "application/json", 1).roots.at(0).rootItemID;
  // The agent runs on this machine, so the checks read its folder directly and do not depend on
  // its answers.
  const auto served = agent.home() / "Served";
  const testing::TemporaryFolder phoneFolder;
  const DirectLanMutationClient client(endpoint, phoneFolder / "uploads", sequence);

  // The accented letter and the space here, and the ampersand in the file name below, must survive
  // the trip to the agent and reach the disk unchanged.
  const auto folder = client.createFolder(root, "Docs é");
  EXPECT_EQ(folder.kind, ItemKind::folder);
  EXPECT_TRUE(std::filesystem::is_directory(served / "Docs é"));
  const auto created = client.createFileContent(folder.itemID, "a b&c.txt", bytesOf("hello"));
  EXPECT_EQ(WholeFile::read(served / "Docs é" / "a b&c.txt"), "hello");
  // This hash is the base for the replacement below, so the test cannot go on without it.
  ASSERT_TRUE(created.contentHash);

  const auto replaced = client.replaceFileContent(created.itemID, bytesOf("hello again"), created.contentHash);
  EXPECT_EQ(WholeFile::read(served / "Docs é" / "a b&c.txt"), "hello again");
  // The returned hash must match the bytes on disk, because the caller passes it as the base of
  // its next write.
  EXPECT_EQ(replaced.contentHash, DirectLanContentHash::sha256Hex(served / "Docs é" / "a b&c.txt"));

  // Another writer changed the file on the computer: a write based on the older version is refused.
  AtomicFile::write(served / "Docs é" / "a b&c.txt", std::string_view("the other writer's bytes"));
  try {
    // The base is the hash of "hello again", but the disk now holds the other writer's bytes, so
    // the agent must answer with a conflict.
    client.replaceFileContent(created.itemID, bytesOf("stale"), replaced.contentHash);
    ADD_FAILURE() << "a stale base hash was accepted";
  } catch (const DirectLanMutationClientError& error) {
    EXPECT_EQ(error.errorCase(), DirectLanMutationClientError::Case::conflict) << error.what();
  }
  // A refused write must leave the other writer's content as it was.
  EXPECT_EQ(WholeFile::read(served / "Docs é" / "a b&c.txt"), "the other writer's bytes");

  // One call changes both the parent and the name. The ID from the creation still finds the file
  // after both rewrites.
  const auto moved = client.moveItem(created.itemID, root, "moved.txt");
  EXPECT_EQ(moved.name, "moved.txt");
  EXPECT_TRUE(std::filesystem::exists(served / "moved.txt"));
  // With the parent unchanged this is a plain rename. It uses the ID the move returned, as the
  // deletion below uses the one from the rename.
  const auto renamed = client.moveItem(moved.itemID, root, "renamed.txt");
  EXPECT_TRUE(std::filesystem::exists(served / "renamed.txt"));
  EXPECT_FALSE(std::filesystem::exists(served / "moved.txt"));
  const auto deleted = client.deleteItem(renamed.itemID);
  EXPECT_EQ(deleted.disposition, "trashed");
  EXPECT_FALSE(std::filesystem::exists(served / "renamed.txt"));

  // A file above the chunk size goes in chunks and arrives byte for byte.
  std::string big(9 * 1024 * 1024 + 7, '\0');
  // The bytes run 0, 16, 32, 49 and so on, so neighbours differ and a shifted byte would change
  // the hash.
  for (std::size_t index = 0; index < big.size(); ++index) big[index] = static_cast<char>((index * 131) >> 3);
  const auto source = phoneFolder.write("big.bin", big);
  std::vector<std::int64_t> done;
  const auto uploaded = client.createFileContent(root, "big.bin", source, DirectLanMutationClient::defaultUploadChunkSize,
                                                 std::nullopt, [&](std::int64_t bytes, std::int64_t) { done.push_back(bytes); });
  EXPECT_EQ(uploaded.size, static_cast<std::int64_t>(big.size()));
  EXPECT_EQ(DirectLanContentHash::sha256Hex(served / "big.bin"), DirectLanContentHash::sha256Hex(source));
  // The size is 9 * 1048576 + 7 = 9437191. Two full chunks of 4194304 reach 8388608 and the last
  // 1048583 bytes reach the end. The list opens with a report at 0 and repeats the total once at
  // the end.
  EXPECT_EQ(done, (std::vector<std::int64_t>{0, 4194304, 8388608, 9437191, 9437191}));
  EXPECT_TRUE(std::filesystem::is_empty(phoneFolder / "uploads")) << "the session ends with the commit";
}

}  // namespace
}  // namespace kestrova
