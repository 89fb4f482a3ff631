/*
 * Feeds hand-made records to the hydrator and checks both the snapshot it returns and the
 * directory it fills. One entry point takes downloaded bytes from memory, the other moves staged
 * files into place. They differ when a root has no usable item: the first has by then emptied the
 * contents folder, while the second has changed nothing. Both keep the first content given for an
 * item and leave files with unsafe IDs waiting for download.
 */
#include <gtest/gtest.h>

#include "SnapshotTestSupport.h"
#include "core/snapshot/ProviderSnapshotExportError.h"
#include "core/snapshot/ProviderSnapshotHydrator.h"

namespace kestrova {
namespace provider_snapshot_hydrator_test {

using namespace snapshot_test;

RootRecord root(const std::string& id, const std::string& displayName) {
  return RootRecord(RootID(id), displayName, DeviceID("mac"), at(0), "owner");
}

// Builds a record with fixed generations and times. The hash is made from the ID and not from any
// text, so item-f2 has h-item-f2 whatever is downloaded for it; a folder has none. Giving a
// deletion time makes the record a tombstone.
ItemRecord record(const std::string& id, const std::string& rootID, std::optional<std::string> parent,
                  const std::string& name, ItemKind kind, SyncState state = SyncState::synced,
                  std::optional<Date> deletedAt = std::nullopt) {
  return ItemRecord(ItemID(id), RootID(rootID), parent ? std::optional<ItemID>(ItemID(*parent)) : std::nullopt, name,
                    kind, SyncGeneration(3), SyncGeneration(1),
                    kind == ItemKind::file ? std::optional<std::string>("h-" + id) : std::nullopt,
                    kind == ItemKind::file ? 5 : 0, at(1714558830), deletedAt, SyncGeneration(1), DeviceID("mac"),
                    state);
}

DownloadedProviderFileContent content(const std::string& id, const std::string& text) {
  return DownloadedProviderFileContent{ItemID(id), bytesOf(text)};
}

// Sorts the names because a directory iterator promises no order. It looks one level deep and
// throws if the folder does not exist, so a check for an empty list also proves that the folder is
// there.
std::vector<std::string> namesIn(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ProviderSnapshotHydrator, BuildsTheDirectoryFromRecordsAndDownloadedContents) {
  TemporaryFolder folder;
  const auto directory = folder / "ProviderSnapshot";
  writeFile(directory / "contents" / "stale.bin", "from an earlier hydration");

  // Root b is given first but root a comes first in the result, so the order of the input is not
  // kept.
  const std::vector<RootRecord> roots{root("root-b", "b"), root("root-a", "a")};
  const std::vector<ItemRecord> items{
      record("item-f1", "root-a", "item-ra", "one.txt", ItemKind::file, SyncState::blocked),
      record("item-f2", "root-a", "item-ra", "two.txt", ItemKind::file),
      record("item-f3", "root-a", "item-ra", "three.txt", ItemKind::file),
      record("item-gone", "root-a", "item-ra", "gone.txt", ItemKind::file, SyncState::synced, at(1714558900)),
      // Two parentless items of root a: the folder stands for the root, files come after folders.
      record("item-stray", "root-a", std::nullopt, "a", ItemKind::file),
      record("item-ra", "root-a", std::nullopt, "z", ItemKind::folder, SyncState::evictable),
      record("item-rb", "root-b", std::nullopt, "b", ItemKind::folder),
  };
  // The extra 500 milliseconds make the returned document differ from the stored one, which keeps
  // whole seconds. That is why the last check compares the normalised form.
  const ProviderSnapshot snapshot =
      ProviderSnapshotHydrator::hydrate(roots, items,
                                        {content("item-f2", "hello"), content("item-f2", "ignored second copy"),
                                         content("item-ra", "not a file"), content("item-gone", "a tombstone")},
                                        directory, at(1714558830) + std::chrono::milliseconds(500));

  // Four contents go in and one file comes out: the second copy for item-f2 and the contents for a
  // folder and a tombstone are ignored, and stale.bin is cleared away.
  EXPECT_EQ(namesIn(directory / "contents"), std::vector<std::string>{"item-f2.bin"});
  EXPECT_EQ(readFile(directory / "contents" / "item-f2.bin"), "hello");

  ASSERT_EQ(snapshot.roots.size(), 2u);
  // The folder item-ra is chosen although item-stray comes earlier in the list and bears the
  // root's own name. The name a comes from the root record, since the folder is called z.
  EXPECT_EQ(snapshot.roots[0], (ProviderRootSnapshot{RootID("root-a"), ItemID("item-ra"), "a"}));
  EXPECT_EQ(snapshot.roots[1].rootID, RootID("root-b"));
  EXPECT_EQ(snapshot.unavailableRootCount, 0);
  EXPECT_EQ(snapshot.skippedItemCount, 3);  // f1, f3 and the stray file have no contents
  // The skipped items are counted but not listed, so the list stays absent, not empty.
  EXPECT_FALSE(snapshot.skippedItems);
  // A tombstone is left out of the document and is not among the three skipped items either.
  EXPECT_EQ(snapshot.item(ItemID("item-gone")), nullptr);

  const auto* folderItem = snapshot.item(ItemID("item-ra"));
  EXPECT_EQ(folderItem->syncState, SyncState::evictable);  // a folder keeps its own state
  const auto* downloaded = snapshot.item(ItemID("item-f2"));
  EXPECT_EQ(downloaded->syncState, SyncState::materialized);
  EXPECT_EQ(downloaded->cachedContentPath, "contents/item-f2.bin");
  // The hash is taken over from the record.
  EXPECT_EQ(downloaded->contentHash, "h-item-f2");
  const auto* waiting = snapshot.item(ItemID("item-f1"));
  EXPECT_EQ(waiting->syncState, SyncState::pendingDownload);  // a file's own state is never copied
  EXPECT_FALSE(waiting->cachedContentPath);

  // What was written is what was returned, dates aside.
  EXPECT_EQ(ProviderSnapshot::load(directory), snapshot.normalizedForPersistence());
}

TEST(ProviderSnapshotHydrator, NoRecordsGiveAnEmptyDocument) {
  TemporaryFolder folder;
  // Empty input is not an error: the contents folder and a document are still written, so the
  // directory can be loaded afterwards.
  const auto snapshot = ProviderSnapshotHydrator::hydrate({}, {}, {}, folder / "snap", at(5));
  EXPECT_TRUE(snapshot.roots.empty());
  EXPECT_TRUE(snapshot.items.empty());
  EXPECT_TRUE(std::filesystem::is_directory(folder / "snap" / "contents"));
  EXPECT_TRUE(std::filesystem::exists(folder / "snap" / "provider-snapshot.json"));
}

TEST(ProviderSnapshotHydrator, RefusesARootWhoseOnlyItemsAreTombstones) {
  TemporaryFolder folder;
  const auto directory = folder / "snap";
  writeFile(directory / "contents" / "old.bin", "x");
  // The root's one parentless item is deleted. The file is alive, but it has a parent and so
  // cannot stand for the root.
  const std::vector<ItemRecord> items{
      record("item-r", "root-a", std::nullopt, "a", ItemKind::folder, SyncState::synced, at(10)),
      record("item-f", "root-a", "item-r", "f", ItemKind::file),
  };
  // Catches the error by hand to compare the root it names, which a check of the type alone would
  // miss.
  try {
    ProviderSnapshotHydrator::hydrate({root("root-a", "a")}, items, {content("item-f", "data")}, directory, at(20));
    FAIL() << "expected missingRootItem";
  } catch (const ProviderSnapshotExportError& error) {
    EXPECT_EQ(error, ProviderSnapshotExportError::missingRootItem(RootID("root-a")));
  }
  // The old contents are gone and nothing new was written.
  EXPECT_TRUE(namesIn(directory / "contents").empty());
  EXPECT_FALSE(std::filesystem::exists(directory / "provider-snapshot.json"));
}

TEST(ProviderSnapshotHydrator, AnUnsafeIdentifierWritesNothingOutsideItsFolder) {
  TemporaryFolder folder;
  // The directory lies two levels down so that an escape would show. Joined to the contents
  // folder, ../../escaped would land in app, where the listing below expects nothing but snap.
  const auto directory = folder / "app" / "snap";
  // The last ID hides a zero-width joiner, written as its UTF-8 bytes.
  const std::vector<std::string> unsafeIDs{"../../escaped", "..",      "a/b",
                                           "back\\slash",   "tab\tid", "zero\xE2\x80\x8Dwidth"};
  std::vector<ItemRecord> items{record("item-r", "root-a", std::nullopt, "a", ItemKind::folder)};
  std::vector<DownloadedProviderFileContent> contents;
  for (const auto& id : unsafeIDs) {
    items.push_back(record(id, "root-a", "item-r", "f", ItemKind::file));
    contents.push_back(content(id, "payload"));
  }
  items.push_back(record("...", "root-a", "item-r", "dots", ItemKind::file));  // odd but safe
  contents.push_back(content("...", "dots"));

  const auto snapshot = ProviderSnapshotHydrator::hydrate({root("root-a", "a")}, items, contents, directory, at(0));
  EXPECT_EQ(namesIn(folder.path()), std::vector<std::string>{"app"});
  EXPECT_EQ(namesIn(folder / "app"), std::vector<std::string>{"snap"});
  EXPECT_EQ(namesIn(directory), (std::vector<std::string>{"contents", "provider-snapshot.json"}));
  // The ID of three dots plus the ending .bin gives a name with four dots.
  EXPECT_EQ(namesIn(directory / "contents"), std::vector<std::string>{"....bin"});
  // Unsafe items are not dropped. They stay in the document as files still to be downloaded, with
  // no path to any content.
  for (const auto& id : unsafeIDs) {
    const auto* item = snapshot.item(ItemID(id));
    ASSERT_NE(item, nullptr) << id;
    EXPECT_EQ(item->syncState, SyncState::pendingDownload) << id;
    EXPECT_FALSE(item->cachedContentPath) << id;
  }
  // The six unsafe items are counted as skipped; the one with three dots got its content and is
  // not.
  EXPECT_EQ(snapshot.skippedItemCount, static_cast<std::int64_t>(unsafeIDs.size()));
}

// Staged contents are moved in, not copied; roots are checked before the directory changes.
TEST(ProviderSnapshotHydrator, StagedContentsMoveInAndAMissingRootChangesNothing) {
  TemporaryFolder folder;
  const auto directory = folder / "snap";
  writeFile(directory / "contents" / "old.bin", "from before");
  // The staged names have nothing to do with the item IDs. The final name comes from the ID, so
  // 0.bin ends up as item-f.bin.
  const auto staged = [&](const std::string& name, const std::string& text) {
    writeFile(folder / "staging" / name, text);
    return folder / "staging" / name;
  };
  const std::vector<ItemRecord> items{
      record("item-r", "root-a", std::nullopt, "a", ItemKind::folder),
      record("item-f", "root-a", "item-r", "f", ItemKind::file),
      record("item-g", "root-a", "item-r", "g", ItemKind::file),
      record("../g", "root-a", "item-r", "unsafe", ItemKind::file),
  };
  // Item-f has two staged files, of which the first counts, ../g has one that may not be used, and
  // item-g has none.
  const std::vector<StagedProviderFileContent> contents{
      {ItemID("item-f"), staged("0.bin", "eff")},
      {ItemID("item-f"), staged("1.bin", "a later copy")},
      {ItemID("../g"), staged("2.bin", "unsafe")},
  };

  // Root a is fine and root z has no items, so one good root is not enough to let the work begin.
  const std::vector<RootRecord> missingRoot{root("root-a", "a"), root("root-z", "z")};
  EXPECT_THROW(ProviderSnapshotHydrator::hydrateStaged(missingRoot, items, contents, directory, at(1)),
               ProviderSnapshotExportError);
  EXPECT_EQ(namesIn(directory / "contents"), std::vector<std::string>{"old.bin"});
  // The staged files are all still in place, which the second call relies on: it is given the same
  // list again.
  EXPECT_EQ(namesIn(folder / "staging"), (std::vector<std::string>{"0.bin", "1.bin", "2.bin"}));

  const auto snapshot = ProviderSnapshotHydrator::hydrateStaged({root("root-a", "a")}, items, contents, directory, at(1));
  EXPECT_EQ(namesIn(directory / "contents"), std::vector<std::string>{"item-f.bin"});
  EXPECT_EQ(readFile(directory / "contents" / "item-f.bin"), "eff");
  // 0.bin is missing here because it was moved. The later copy and the unsafe one were not used.
  EXPECT_EQ(namesIn(folder / "staging"), (std::vector<std::string>{"1.bin", "2.bin"}));  // left for the caller
  EXPECT_EQ(snapshot.item(ItemID("item-f"))->syncState, SyncState::materialized);
  EXPECT_EQ(snapshot.item(ItemID("item-g"))->syncState, SyncState::pendingDownload);
  EXPECT_EQ(snapshot.item(ItemID("../g"))->syncState, SyncState::pendingDownload);
  EXPECT_EQ(ProviderSnapshot::load(directory), snapshot.normalizedForPersistence());
}

}  // namespace provider_snapshot_hydrator_test
}  // namespace kestrova
