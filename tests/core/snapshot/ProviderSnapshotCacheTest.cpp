#include <gtest/gtest.h>

#include <thread>

#include "SnapshotTestSupport.h"
#include "core/snapshot/ProviderItemNameSafety.h"
#include "core/snapshot/ProviderSnapshotAccessCoordinator.h"
#include "core/snapshot/ProviderSnapshotCache.h"

namespace kestrova {
namespace provider_snapshot_cache_test {

using namespace snapshot_test;
namespace fs = std::filesystem;

ProviderItemSnapshot item(const std::string& id, const std::string& name, std::optional<std::string> parent = std::nullopt) {
  return ProviderItemSnapshot{ItemID(id), parent ? std::optional(ItemID(*parent)) : std::nullopt, RootID("root-1"),
                              name, ItemKind::file, 1, at(1714558830), std::nullopt, std::nullopt, SyncGeneration(1),
                              std::nullopt, SyncState::synced};
}

ProviderSnapshot snapshotOf(std::vector<ProviderItemSnapshot> items) {
  ProviderSnapshot snapshot;
  snapshot.generatedAt = at(1714558830);
  snapshot.items = std::move(items);
  snapshot.skippedItems.emplace();
  return snapshot;
}

TEST(ProviderSnapshotCache, ReloadsOnlyWhenTheFileSignatureChanges) {
  TemporaryFolder temp;
  ProviderSnapshotCache cache(temp.path());
  EXPECT_THROW(cache.current(), std::system_error);  // nothing written yet

  ProviderSnapshot written = snapshotOf({item("item-a", "a")});
  written.generatedAt = written.generatedAt + std::chrono::milliseconds(750);
  const auto stored = cache.write(written);
  EXPECT_EQ(stored->snapshot.generatedAt, at(1714558830));  // normalised
  EXPECT_EQ(cache.current(), stored);
  EXPECT_EQ(cache.current(), stored);
  EXPECT_EQ(cache.loads(), 0);
  EXPECT_EQ(cache.writes(), 1);

  // Another writer replaces the file: a new inode, so the next read reloads.
  snapshotOf({item("item-a", "a"), item("item-b", "b")}).write(temp.path());
  EXPECT_EQ(cache.current()->snapshot.items.size(), 2u);
  EXPECT_EQ(cache.loads(), 1);

  // A damaged file is refused on every call until repaired; the old copy is not served.
  writeFile(temp / "provider-snapshot.json", "{ broken");
  EXPECT_ANY_THROW(cache.current());
  EXPECT_ANY_THROW(cache.current());
  snapshotOf({item("item-c", "c")}).write(temp.path());
  EXPECT_EQ(cache.current()->snapshot.items.front().itemID, ItemID("item-c"));

  fs::remove(temp / "provider-snapshot.json");
  EXPECT_THROW(cache.current(), std::system_error);
}

// A document built where the cache keeps its documents is taken as it is: the same item list, its
// dates cut to the second as a copy's would be, and served without a reload.
TEST(ProviderSnapshotCache, KeepsADocumentBuiltApartWithoutCopyingIt) {
  TemporaryFolder temp;
  ProviderSnapshotCache cache(temp.path());
  ProviderSnapshot built;
  std::thread::id builder;
  int builds = 0;
  cache.buildApart([&] {
    ++builds;
    builder = std::this_thread::get_id();
    built = snapshotOf({item("item-a", "a"), item("item-b", "b", "item-a")});
  });
  EXPECT_EQ(builds, 1);
  EXPECT_NE(builder, std::this_thread::get_id());
  built.generatedAt = built.generatedAt + std::chrono::milliseconds(750);
  built.items[1].modifiedAt = built.items[1].modifiedAt + std::chrono::milliseconds(250);
  built.items[1].deletedAt = at(1714558900) + std::chrono::milliseconds(500);
  built.write(temp.path());
  const ProviderSnapshot expected = built.normalizedForPersistence();
  const ProviderItemSnapshot* list = built.items.data();

  const auto kept = cache.didWriteBuiltApart(std::move(built));
  EXPECT_EQ(kept->snapshot.items.data(), list);
  EXPECT_EQ(kept->snapshot, expected);
  EXPECT_EQ(kept->item(ItemID("item-b")), &kept->snapshot.items[1]);
  EXPECT_EQ(cache.current(), kept);
  EXPECT_EQ(cache.loads(), 0);
  EXPECT_EQ(cache.writes(), 0);
}

// A stopping agent does not wait for the cache to copy the document it has just written: a copy
// asked to stop gives nothing back and leaves the cache as it was, and since the file changed under
// whatever copy the cache held, the next read still gives the document on disk.
TEST(ProviderSnapshotCache, ACopyAskedToStopLeavesTheCacheAsItWas) {
  struct Case {
    const char* name;
    bool earlierCopyCached;
    bool builtApart;  // as a partial scan builds its document: taken, not copied
  };
  const Case cases[] = {
      {"an earlier copy cached", true, false},
      {"nothing cached yet, as after a first scan", false, false},
      {"a document built apart", true, true},
  };
  for (const auto& c : cases) {
    TemporaryFolder temp;
    ProviderSnapshotCache cache(temp.path());
    std::shared_ptr<const IndexedProviderSnapshot> earlier;
    if (c.earlierCopyCached) earlier = cache.write(snapshotOf({item("item-a", "a")}));

    ProviderSnapshot written = snapshotOf({item("item-a", "a"), item("item-b", "b", "item-a")});
    written.items[1].modifiedAt = written.items[1].modifiedAt + std::chrono::milliseconds(250);
    written.write(temp.path());
    std::stop_source stop;
    stop.request_stop();
    const auto stopped = c.builtApart ? cache.didWriteBuiltApart(ProviderSnapshot(written), stop.get_token())
                                      : cache.didWrite(written, stop.get_token());
    EXPECT_EQ(stopped, nullptr) << c.name;
    if (earlier) {
      EXPECT_EQ(earlier->snapshot, snapshotOf({item("item-a", "a")})) << c.name;
    }
    const auto current = cache.current();
    EXPECT_EQ(current->snapshot, written.normalizedForPersistence()) << c.name;
    EXPECT_NE(current, earlier) << c.name;
    EXPECT_EQ(cache.loads(), 1) << c.name;

    // Not asked to stop, the same call caches its copy, served without a reload.
    written.items.push_back(item("item-c", "c", "item-a"));
    written.write(temp.path());
    const auto kept = cache.didWrite(written, std::stop_source().get_token());
    ASSERT_NE(kept, nullptr) << c.name;
    EXPECT_EQ(kept->snapshot, written.normalizedForPersistence()) << c.name;
    EXPECT_EQ(cache.current(), kept) << c.name;
    EXPECT_EQ(cache.loads(), 1) << c.name;
  }
}

TEST(ProviderSnapshotCache, IndexFindsTheLaterOfTwoEqualIDs) {
  const IndexedProviderSnapshot indexed(snapshotOf({item("item-a", "first"), item("item-b", "b"), item("item-a", "second")}));
  ASSERT_NE(indexed.item(ItemID("item-a")), nullptr);
  EXPECT_EQ(indexed.item(ItemID("item-a"))->name, "second");
  EXPECT_EQ(indexed.item(ItemID("item-z")), nullptr);
  EXPECT_EQ(IndexedProviderSnapshot(snapshotOf({})).item(ItemID("item-a")), nullptr);
  EXPECT_EQ(indexed.positionOf(ItemID("item-a")), 2u);
  EXPECT_THROW(indexed.positionOf(ItemID("item-z")), std::out_of_range);

  // Enough items that lookups walk past slots taken by other IDs.
  std::vector<ProviderItemSnapshot> many;
  for (int number = 0; number < 5000; ++number) many.push_back(item("item-" + std::to_string(number), "n"));
  const IndexedProviderSnapshot large(snapshotOf(std::move(many)));
  for (int number = 0; number < 5000; ++number) {
    ASSERT_EQ(large.positionOf(ItemID("item-" + std::to_string(number))), static_cast<std::size_t>(number));
  }
  EXPECT_EQ(large.item(ItemID("item-5000")), nullptr);
}

TEST(ProviderSnapshotAccessCoordinator, AThrowingHolderReleasesTheLock) {
  EXPECT_THROW(ProviderSnapshotAccessCoordinator::withLock([]() -> int { throw std::runtime_error("failed"); }),
               std::runtime_error);
  int answer = 0;
  std::thread other([&] { answer = ProviderSnapshotAccessCoordinator::withLock([] { return 42; }); });
  other.join();
  EXPECT_EQ(answer, 42);
}

TEST(ProviderItemNameSafety, NamesAndIDsFollowTheirOwnRules) {
  struct Case {
    const char* text;
    bool safeName;
    bool safeID;
  };
  const Case cases[] = {
      {"plain", true, true},       {"...", true, true},          {".", false, false},
      {"..", false, false},        {"", false, false},           {"a/b", false, false},
      {"back\\slash", true, false}, {"tab\there", true, false},  {"zero\u200Dwidth", true, false},
      {" spaced ", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ProviderItemNameSafety::isSafeItemName(c.text), c.safeName) << c.text;
    EXPECT_EQ(ProviderItemNameSafety::isSafePathComponentID(c.text), c.safeID) << c.text;
  }
  EXPECT_FALSE(ProviderItemNameSafety::isSafeItemName(std::string("nul\0in", 6)));
  EXPECT_EQ(ProviderItemNameSafety::cachedContentPath(ItemID("item-1")), "contents/item-1.bin");
  EXPECT_EQ(ProviderItemNameSafety::cachedContentPath(ItemID("a/b")), std::nullopt);
}

TEST(ProviderItemNameSafety, RemovesUnsafeItemsWithEverythingBelowThem) {
  ProviderSnapshot snapshot = snapshotOf({
      item("grandchild", "g", "child"),     // listed before its ancestors
      item("child", "c", "bad"),
      item("bad", "..", "root-item"),       // unsafe name
      item("orphan", "o", "not-listed"),    // parent absent from the snapshot: stays
      item("under-bad-id", "u", "x\\y"),    // unsafe parent ID
      item("below-that", "b", "under-bad-id"),
      item("fine", "f", "root-item"),
  });
  auto removed = ProviderItemNameSafety::removeUnsafeItems(snapshot);
  std::set<std::string> removedIDs;
  for (const auto& id : removed) removedIDs.insert(id.rawValue());
  EXPECT_EQ(removedIDs, (std::set<std::string>{"grandchild", "child", "bad", "under-bad-id", "below-that"}));
  ASSERT_EQ(snapshot.items.size(), 2u);
  EXPECT_EQ(snapshot.items[0].itemID, ItemID("orphan"));
  EXPECT_EQ(snapshot.items[1].itemID, ItemID("fine"));

  const ProviderSnapshot before = snapshot;
  EXPECT_TRUE(ProviderItemNameSafety::removeUnsafeItems(snapshot).empty());
  EXPECT_EQ(snapshot, before);
}

}  // namespace provider_snapshot_cache_test
}  // namespace kestrova
