/*
 * Exercises how LanFileWrites puts contents on disk, refreshes the matching snapshot item, records
 * the change and words the JSON answer. The first tests work on bare temporary folders and check
 * the destination, its mode and the names left beside it. The fixture tests then share one served
 * snapshot: a file already on disk is applied to an item, and the old and new item lists go to
 * writeSnapshot, which must reach the cache, the stored snapshot, the journal and the status
 * cache. The last test compares response bodies with stored fixture files.
 */
#include "agent/files/LanFileWrites.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>

#include "FileRouteFixtures.h"
#include "core/files/DirectLanFileResultFormat.h"
#include "core/files/DirectLanMovedItemResult.h"
#include "core/snapshot/ProviderSnapshotOperationQueue.h"
#include "platform/files/FileStamp.h"
#include "platform/files/WholeFile.h"
#include "platform/json/Json.h"

namespace kestrova {
namespace lan_file_writes_test {

using testing::ServedSnapshot;
using testing::TemporaryFolder;
using testing::readFile;

namespace fs = std::filesystem;

// Directory iteration has no fixed order, so the names are sorted to compare with a literal list.
// Dot names are listed too, which is what lets a leftover temporary such as
// ".a.txt.kestrova-upload-..." show up.
std::vector<std::string> namesIn(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string bodyText(const HTTPResponse& response) { return std::string(response.body.begin(), response.body.end()); }

std::string golden(const std::string& name) {
  return WholeFile::read(fs::path(KESTROVA_FIXTURES_DIR) / "lan" / name);
}

TEST(LanFileWritesAtomic, NewFilesAppearWholeAndReplacementsKeepTheMode) {
  TemporaryFolder home;
  // Neither "deep" nor "er" is created here, so the first write passes only if it makes the
  // missing parent folders.
  const fs::path destination = home / "deep" / "er" / "a.txt";
  const std::string prefix = LanFileWrites::temporaryPrefix(destination, LanFileWrites::uploadInfix);
  EXPECT_EQ(prefix, ".a.txt.kestrova-upload-");

  LanFileWrites::atomicWrite(bytesOf("first"), destination, prefix);
  EXPECT_EQ(readFile(destination), "first");

  ::chmod(destination.c_str(), 0640);
  // A replacement built beside the old file exists at the same time as it, so the two inode
  // numbers must differ; writing in place would keep the number.
  const auto before = FileStamp::of(destination);
  LanFileWrites::atomicWrite(bytesOf("second, longer"), destination, prefix);
  EXPECT_EQ(readFile(destination), "second, longer");
  EXPECT_EQ(testing::permissionsOf(destination), 0640u);
  EXPECT_NE(FileStamp::of(destination)->inode, before->inode) << "replaced by a rename, never written in place";

  // The source has mode 0600 and the destination 0640, so the mode check below tells whether the
  // copy keeps the destination's mode or brings the source's along.
  const fs::path source = home.write("source.bin", "copied", 0600);
  LanFileWrites::atomicCopy(source, destination, LanFileWrites::temporaryPrefix(destination, LanFileWrites::cacheInfix));
  EXPECT_EQ(readFile(destination), "copied");
  EXPECT_EQ(testing::permissionsOf(destination), 0640u);
  EXPECT_EQ(namesIn(destination.parent_path()), std::vector<std::string>{"a.txt"}) << "no temporary is left";
}

TEST(LanFileWritesAtomic, FailuresLeaveNoTemporaryAndTheDestinationAsItWas) {
  TemporaryFolder home;
  const fs::path folder = home.folder("target");
  home.folder("target/a-folder");
  home.write("elsewhere.txt", "untouched");
  fs::create_symlink(home / "elsewhere.txt", folder / "link.txt");
  const auto prefixFor = [](const fs::path& path) { return LanFileWrites::temporaryPrefix(path, LanFileWrites::createInfix); };

  // A rename fails on a folder by itself but would replace a symbolic link without complaint, so
  // the refusal of link.txt below can't rest on the rename alone.
  EXPECT_THROW(LanFileWrites::atomicWrite(bytesOf("x"), folder / "a-folder", prefixFor(folder / "a-folder")),
               std::system_error);
  EXPECT_THROW(LanFileWrites::atomicWrite(bytesOf("x"), folder / "link.txt", prefixFor(folder / "link.txt")),
               std::system_error);
  EXPECT_THROW(LanFileWrites::atomicCopy(home / "missing", folder / "c.txt", prefixFor(folder / "c.txt")),
               std::system_error);
  // The exact list rules out both a c.txt made from the missing source and a temporary from any of
  // the three failed calls.
  EXPECT_EQ(namesIn(folder), (std::vector<std::string>{"a-folder", "link.txt"}));
  EXPECT_EQ(readFile(home / "elsewhere.txt"), "untouched");
  EXPECT_TRUE(fs::is_symlink(folder / "link.txt"));
}

// Supplies a five-byte file with a fixed modification time and an item that is marked deleted and
// carries outdated values, so a field that applyWrittenContent fails to refresh stands out.
class SnapshotRefresh : public ::testing::Test {
 protected:
  void SetUp() override {
    written = served.home.write("Served/a.txt", "hello");
    // Access and modification time, in that order. With 900,000,000 ns past the second, rounding
    // would give 1700000001 while dropping the fraction gives 1700000000, so the two can be told
    // apart.
    const timespec times[2] = {{1'700'000'000, 900'000'000}, {1'700'000'000, 900'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, written.c_str(), times, 0), 0);
    item = served.item("a", served.rootItemID.rawValue(), "a.txt", ItemKind::file, 1, "old", dates::fromWholeSeconds(5));
    item.deletedAt = dates::fromWholeSeconds(6);
  }

  // Each call builds a new writer over the same snapshot directory and cache, so what carries over
  // between calls lies in those, the files and the item. Journal and status cache are absent
  // unless a test passes them.
  LanFileWrites writes(bool materialize, std::optional<fs::path> journal = std::nullopt,
                       std::shared_ptr<LanStatusSnapshotCache> status = nullptr) {
    return LanFileWrites({served.snapshotDirectory, served.cache, std::move(journal), std::move(status), materialize});
  }

  // Must stay declared before item, whose initializer calls served.item: members are initialized
  // in declaration order.
  ServedSnapshot served;
  fs::path written;
  ProviderItemSnapshot item = served.item("a", std::nullopt, "a", ItemKind::file);
};

TEST_F(SnapshotRefresh, WrittenFileRefreshesItemWithoutMaterializedContents) {
  // Stands for a copy of earlier contents. With materializing off no new copy replaces it, and it
  // would no longer match the new hash, so it has to be removed.
  const auto staleCopy = served.home.write("snap/contents/a.bin", "stale");
  writes(false).applyWrittenContent(item, written, "new-hash");
  EXPECT_EQ(item.size, 5);
  EXPECT_EQ(item.modifiedAt, dates::fromWholeSeconds(1'700'000'000)) << "1700000000.9 s is kept as its whole second";
  EXPECT_EQ(item.contentHash, "new-hash");
  EXPECT_EQ(item.generation, SyncGeneration(2));
  EXPECT_FALSE(item.deletedAt.has_value());
  // The path is set even though no file stands there; pendingDownload is what tells that the copy
  // is absent.
  EXPECT_EQ(item.cachedContentPath, "contents/a.bin");
  EXPECT_EQ(item.syncState, SyncState::pendingDownload);
  EXPECT_FALSE(fs::exists(staleCopy));
}

TEST_F(SnapshotRefresh, MaterializedContentsGetACachedCopy) {
  // applyWrittenContent changes its argument in place, so a copy is used here and item stays
  // unrefreshed for the second call.
  auto fromBytes = item;
  // The bytes passed differ from the "hello" in the written file, which shows that given bytes are
  // preferred to reading the file again.
  writes(true).applyWrittenContent(fromBytes, written, "h", bytesOf("given bytes"));
  EXPECT_EQ(readFile(served.snapshotDirectory / "contents" / "a.bin"), "given bytes");
  EXPECT_EQ(fromBytes.syncState, SyncState::materialized);
  EXPECT_EQ(fromBytes.cachedContentPath, "contents/a.bin");

  writes(true).applyWrittenContent(item, written, "h");
  EXPECT_EQ(readFile(served.snapshotDirectory / "contents" / "a.bin"), "hello") << "a copy of the written file";
  EXPECT_EQ(namesIn(served.snapshotDirectory / "contents"), std::vector<std::string>{"a.bin"});

  auto missing = item;
  EXPECT_THROW(writes(true).applyWrittenContent(missing, served.root / "gone.txt", "h"), std::system_error);
  EXPECT_EQ(missing, item) << "an item whose file cannot be read stays as it was";
  // The identifier becomes part of a file name, as "a" becomes a.bin, so one that holds a path
  // step is refused instead of being turned into a path.
  EXPECT_THROW(writes(true).cachedContentFile(ItemID("../escape")), std::invalid_argument);
}

TEST_F(SnapshotRefresh, PersistingJournalsTheChangeAndForgetsTheStatus) {
  served.add(item);
  served.save();
  const fs::path journal = served.home / "state" / "sync-operations.jsonl";
  auto status = std::make_shared<LanStatusSnapshotCache>(std::nullopt, served.snapshotDirectory);
  // Fills the status cache first; otherwise finding it empty at the end would prove nothing.
  status->cachedStatusSnapshot();
  ASSERT_TRUE(status->entry().has_value());

  const auto previous = served.items;
  auto changed = item;
  writes(false).applyWrittenContent(changed, written, "new-hash");
  auto current = previous;
  // Relies on served.add having put the item last in the list.
  current.back() = changed;
  const auto snapshot = ProviderSnapshot::make(dates::fromWholeSeconds(1'700'000'300),
                                               {ProviderRootSnapshot{served.rootID, served.rootItemID, "Served"}},
                                               current, 0, 0, std::nullopt);
  const auto lines = writes(false, journal, status);
  // The journal entries come from comparing the two lists: here only "a" differs, giving one
  // operation. The next call goes from an empty list to "b" and adds a second. Both calls pass the
  // same snapshot, so "b" reaches the journal but not the stored items.
  lines.writeSnapshot(snapshot, dates::fromWholeSeconds(1'700'000'300), previous, current);
  lines.writeSnapshot(snapshot, dates::fromWholeSeconds(1'700'000'301), {}, {served.item("b", std::nullopt, "b", ItemKind::file)});

  // The new hash is looked up in the shared cache and then in a fresh load from disk, since
  // updating one would not show that the other was updated.
  EXPECT_EQ(served.cache->current()->item(ItemID("a"))->contentHash, "new-hash");
  EXPECT_EQ(ProviderSnapshot::load(served.snapshotDirectory).item(ItemID("a"))->contentHash, "new-hash");
  const auto operations = ProviderSnapshotOperationQueue(journal).readAll();
  ASSERT_EQ(operations.size(), 2u);
  EXPECT_EQ(operations[0].sequence, 1);
  EXPECT_EQ(operations[0].itemID, ItemID("a"));
  EXPECT_EQ(operations[0].contentHash, "new-hash");
  EXPECT_EQ(operations[0].createdAt, dates::fromWholeSeconds(1'700'000'300));
  EXPECT_EQ(operations[1].sequence, 2) << "numbered after the journal's last line";
  EXPECT_FALSE(status->entry().has_value());

  // Without a journal the change is only in the snapshot.
  EXPECT_NO_THROW(writes(false).appendSnapshotChanges(previous, current, dates::fromWholeSeconds(1)));
}

TEST(LanFileWritesAnswer, EffectJoinsTheRecordWithBareSlashes) {
  // The device identifier holds a slash so that the fixture comparisons also cover how slashes are
  // written. The plain string at the end of the test shows the escaped form, a\/b.
  const DirectLanMovedItemResult moved{.itemID = ItemID("item-1"), .parentID = ItemID("folder-2"), .name = "b.txt",
                                       .updatedAt = *dates::parseISO8601("2024-05-01T12:00:00Z"),
                                       .authorizedDeviceID = "phone/1"};
  const auto plain = LanFileWrites::jsonResponse(moved, std::nullopt);
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.contentType, "application/json");
  EXPECT_EQ(bodyText(plain), golden("moved.json"));

  const V3MutationEffect effect{
      .op = V3ChangeOp::moved, .itemID = ItemID("item-1"), .seq = 42,
      .item = V3ItemRecord{.itemID = ItemID("item-1"), .parentID = ItemID("folder-2"), .rootID = RootID("root-1"),
                           .name = "b.txt", .kind = V3ItemKind::file, .size = 5, .modifiedAt = 1'700'000'000,
                           .generation = 3, .seq = 42}};
  const auto withEffect = LanFileWrites::jsonResponse(moved, effect);
  EXPECT_EQ(withEffect.status, 200);
  EXPECT_EQ(withEffect.reason, "OK");
  EXPECT_EQ(withEffect.contentType, "application/json");
  EXPECT_EQ(bodyText(withEffect), golden("moved-with-effect.json"));
  // Decoding the body again shows that the joined effect is still readable as a field of the
  // record, with every value intact.
  EXPECT_EQ(Json::decode<DirectLanMovedItemResult>(bodyText(withEffect), directLanFileResultFormat()).effect, effect);

  // A payload that is no object gets no effect.
  EXPECT_EQ(bodyText(LanFileWrites::jsonResponse(std::string("a/b"), effect)), "\"a\\/b\"");
}

}  // namespace lan_file_writes_test
}  // namespace kestrova
