/*
 * Checks how V3 item records become what a file provider shows: identifiers, version strings,
 * display names and the older snapshot record. The tests call the mapping functions directly on
 * records from one shared helper and override single fields, so an expected string can be traced
 * back to the helper's fixed values. The root names used for display come from the hello answer of
 * a test index.
 */
#include "phone/v3client/V3ProviderItemMapping.h"

#include <gtest/gtest.h>

#include "phone/doubles/DoublesTestSupport.h"

namespace kestrova {
namespace v3_provider_item_mapping_test {

namespace mapping = V3ProviderItemMapping;

std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Item IDs follow from the name, so "a" gives "item-a". Size 12, the modification time and
// generation 7 reappear in the expected version strings below, so changing them here breaks those
// expectations.
V3ItemRecord record(std::string name, V3ItemKind kind, std::optional<ItemID> parent) {
  return V3ItemRecord{.itemID = ItemID("item-" + name),
                      .parentID = std::move(parent),
                      .rootID = RootID("root-1"),
                      .name = name,
                      .kind = kind,
                      .size = 12,
                      .modifiedAt = 1'700'000'000,
                      .contentHash = std::nullopt,
                      .generation = 7,
                      .seq = 3,
                      .childCount = std::nullopt,
                      .folderVersion = std::nullopt};
}

TEST(V3ProviderItemMapping, TheFlattenedRootIsTheTopContainerWithoutAnIdentifier) {
  const ItemID root("item-root");
  const auto child = record("a", V3ItemKind::file, root);
  const auto grandchild = record("b", V3ItemKind::file, child.itemID);
  // An empty result stands for the top container. The same root keeps its own identifier when no
  // flattened root is given.
  EXPECT_EQ(mapping::identifier(root, root), std::nullopt);
  EXPECT_EQ(mapping::identifier(root, std::nullopt), "item-root");
  EXPECT_EQ(mapping::identifier(child.itemID, root), "item-a");
  EXPECT_EQ(mapping::parentIdentifier(child, root), std::nullopt);
  EXPECT_EQ(mapping::parentIdentifier(child, std::nullopt), "item-root");
  // Only direct children of the flattened root lose their parent identifier; one level deeper, the
  // parent is an ordinary item again.
  EXPECT_EQ(mapping::parentIdentifier(grandchild, root), "item-a");
  EXPECT_EQ(mapping::parentIdentifier(record("r", V3ItemKind::folder, std::nullopt), std::nullopt), std::nullopt);
}

TEST(V3ProviderItemMapping, VersionsAndNames) {
  auto hashed = record("h", V3ItemKind::file, ItemID("item-p"));
  hashed.contentHash = std::string(64, 'a');
  auto emptyHashFolder = record("f", V3ItemKind::folder, ItemID("item-p"));
  emptyHashFolder.contentHash = std::string();
  struct Case {
    V3ItemRecord item;
    std::string content;
  };
  // A file's content hash is its content version. Folders and packages get a constant, and a file
  // without a hash falls back to size and modification time, so 12 and 1700000000 give
  // "weak-v1:12:1700000000".
  const Case cases[] = {
      {hashed, std::string(64, 'a')},
      {emptyHashFolder, "container"},
      {record("pkg", V3ItemKind::package, ItemID("item-p")), "container"},
      {record("plain", V3ItemKind::file, ItemID("item-p")), "weak-v1:12:1700000000"},
  };
  for (const auto& c : cases) EXPECT_EQ(text(mapping::contentVersion(c.item)), c.content) << c.item.name;

  // The parts are generation, parent and name. A missing parent leaves its place empty but keeps
  // both separators, hence "7||a".
  EXPECT_EQ(text(mapping::metadataVersion(record("a", V3ItemKind::file, std::nullopt))), "7||a");
  EXPECT_EQ(text(mapping::metadataVersion(record("a", V3ItemKind::file, ItemID("item-p")))), "7|item-p|a");

  const auto index = doublestest::makeIndex({"Pictures", "Notes"});
  const auto roots = index->hello().roots;
  auto rootFolder = record("on-disk-name", V3ItemKind::folder, std::nullopt);
  // With no parent and the ID of the second root, the folder takes that root's name from the
  // index; with no roots to match, the record's own name stays.
  rootFolder.itemID = roots[1].rootItemID;
  EXPECT_EQ(mapping::displayName(rootFolder, roots), "Notes");
  EXPECT_EQ(mapping::displayName(rootFolder, {}), "on-disk-name");
  auto notARoot = record("x", V3ItemKind::folder, ItemID("item-p"));
  notARoot.itemID = roots[0].rootItemID;  // has a parent: never a root folder
  EXPECT_EQ(mapping::displayName(notARoot, roots), "x");
}

TEST(V3ProviderItemMapping, TheLegacySnapshotRecordCarriesTheItemAndItsLocalState) {
  auto odd = record("", V3ItemKind::package, ItemID("item-p"));
  // Negative size and generation both come out as 0 in the snapshot, while the remaining values
  // are carried over.
  odd.size = -5;
  odd.generation = -1;
  odd.contentHash = "abc";
  const ProviderLocalItem item{.record = odd,
                               .syncState = SyncState::pendingUpload,
                               .cachedContentPath = std::string("contents/item-.bin"),
                               .localOnly = false,
                               .materialized = true};
  const ProviderItemSnapshot snapshot = mapping::legacySnapshot(item);
  EXPECT_EQ(snapshot.itemID, odd.itemID);
  EXPECT_EQ(snapshot.parentID, odd.parentID);
  EXPECT_EQ(snapshot.rootID, odd.rootID);
  // Here the item ID serves as the name; the record named "n" at the end keeps its own.
  EXPECT_EQ(snapshot.name, odd.itemID.rawValue());
  EXPECT_EQ(snapshot.kind, ItemKind::package);
  EXPECT_EQ(snapshot.size, 0);
  EXPECT_EQ(snapshot.modifiedAt, Date(std::chrono::seconds(1'700'000'000)));
  EXPECT_EQ(snapshot.contentHash, "abc");
  EXPECT_EQ(snapshot.cachedContentPath, "contents/item-.bin");
  EXPECT_EQ(snapshot.generation, SyncGeneration(0));
  EXPECT_EQ(snapshot.deletedAt, std::nullopt);
  EXPECT_EQ(snapshot.syncState, SyncState::pendingUpload);
  EXPECT_EQ(mapping::legacySnapshot(ProviderLocalItem{.record = record("n", V3ItemKind::file, std::nullopt)}).name, "n");
}

}  // namespace v3_provider_item_mapping_test
}  // namespace kestrova
