/*
 * Checks how a feed of changes is applied to a stored snapshot and to the content files beside it.
 * The builders stored, entry and feed make matching items by default, so a test changes just the
 * field it is about. SnapshotFolder writes a snapshot and its content files to a temporary folder,
 * apply works on that folder, and the tests compare the result it returns with what is on disk.
 * They cover when cached content stays valid, when the feed replaces the snapshot and when it is
 * merged, and what has to be left untouched when a step fails.
 */
#include "phone/lan/DirectLanChangesApplier.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "phone/lan/DirectLanSnapshotDownloaderError.h"
#include "core/snapshot/ProviderSnapshotExportError.h"
#include "platform/files/WholeFile.h"
#include "support/TemporaryFolder.h"

namespace kestrova {
namespace direct_lan_changes_applier_test {

using testing::TemporaryFolder;
using Applied = DirectLanChangesApplier::AppliedChanges;

// Shared by stored items and feed entries, so their times agree unless a test shifts one.
const Date kModified = dates::fromWholeSeconds(1'700'000'000);

// Builds an item as the phone has it, with generation 1 and, for a file, size 10.
ProviderItemSnapshot stored(const std::string& id, ItemKind kind, std::optional<std::string> parent,
                            std::optional<std::string> hash, SyncState state = SyncState::materialized) {
  ProviderItemSnapshot item{ItemID(id), parent ? std::optional<ItemID>(ItemID(*parent)) : std::nullopt, RootID("r"),
                            id, kind, kind == ItemKind::file ? 10 : 0, kModified, std::move(hash), std::nullopt,
                            SyncGeneration(1), std::nullopt, state};
  // Relative to the snapshot folder: a materialized file "f" gets "contents/f.bin". Folders and
  // files in other states get no path.
  if (kind == ItemKind::file && state == SyncState::materialized) item.cachedContentPath = "contents/" + id + ".bin";
  return item;
}

// Builds the feed's side of the same item. Size and time match stored, while generation 2 shows
// which side a resulting item came from.
DirectLanChangesV2ItemPayload entry(const std::string& id, const char* kind, std::optional<std::string> parent,
                                    std::optional<std::string> hash, std::optional<std::string> state = std::nullopt) {
  DirectLanChangesV2ItemPayload payload;
  payload.itemID = id;
  payload.parentID = std::move(parent);
  payload.rootID = "r";
  payload.name = id;
  payload.kind = kind;
  // Compares as a string, since comparing two char pointers would compare addresses.
  payload.size = std::string(kind) == "file" ? 10 : 0;
  payload.modifiedAt = kModified;
  payload.contentHash = std::move(hash);
  payload.generation = 2;
  payload.syncState = std::move(state);
  return payload;
}

DirectLanChangesV2Payload feed(const char* mode, std::vector<DirectLanChangesV2ItemPayload> updated,
                               std::vector<std::string> deleted = {}) {
  DirectLanChangesV2Payload changes;
  changes.apiVersion = "v2";
  changes.mode = mode;
  // 500 s later than the stored snapshot, so a test can tell whose time the result carries.
  changes.generatedAt = dates::fromWholeSeconds(1'700'000'500);
  changes.updatedItems = std::move(updated);
  changes.deletedItemIDs = std::move(deleted);
  return changes;
}

// A folder holding a stored snapshot and a content file for every materialized file item.
struct SnapshotFolder {
  TemporaryFolder temporary;
  ProviderSnapshot snapshot;

  // Writes the snapshot first and then the content files it refers to.
  explicit SnapshotFolder(std::vector<ProviderItemSnapshot> items) {
    snapshot.generatedAt = kModified;
    snapshot.roots = {{RootID("r"), ItemID("top"), "Top"}};
    // These two counts are not zero, so that a merge that keeps them differs from a replacement
    // that clears them.
    snapshot.unavailableRootCount = 2;
    snapshot.skippedItemCount = 3;
    snapshot.items = std::move(items);
    snapshot.write(path());
    std::filesystem::create_directories(temporary / "contents");
    for (const auto& item : snapshot.items) {
      // Creates content just for an item's standard path. Tests also store paths such as
      // "/etc/hostname" or the snapshot's own name, and nothing may be written there.
      if (item.cachedContentPath == "contents/" + item.itemID.rawValue() + ".bin") {
        temporary.write(*item.cachedContentPath, "bytes of " + item.itemID.rawValue());
      }
    }
  }
  const std::filesystem::path& path() const { return temporary.path(); }
  // Looks at the disk and not at the snapshot, so a path dropped from an item and a file deleted
  // can be checked apart.
  bool hasContent(const std::string& id) const { return std::filesystem::exists(temporary / ("contents/" + id + ".bin")); }
  // Gives nullptr when the result has no such item.
  const ProviderItemSnapshot* item(const Applied& applied, const std::string& id) const {
    return applied.snapshot.item(ItemID(id));
  }
};

// Cached content stays valid if both sides have the same hash, or if neither has one and size and
// whole second agree. A hash on one side alone is no match.
TEST(DirectLanChangesApplier, CachedContentAndStateFollowTheFeedEntry) {
  struct Case {
    const char* name;
    std::optional<ProviderItemSnapshot> existing;
    DirectLanChangesV2ItemPayload entry;
    bool kept;
    SyncState state;
  };
  auto hashless = stored("f", ItemKind::file, "top", std::nullopt);
  auto fractional = entry("f", "file", "top", std::nullopt);
  // 1,700,000,000.7 falls in the same whole second as the stored 1,700,000,000, so the content is
  // kept.
  fractional.modifiedAt = kModified + std::chrono::milliseconds(700);
  auto resized = entry("f", "file", "top", std::nullopt);
  // One byte more than the stored 10, which is enough to drop the content of a file without
  // hashes.
  resized.size = 11;
  auto nextSecond = entry("f", "file", "top", std::nullopt);
  nextSecond.modifiedAt = kModified + std::chrono::seconds(1);
  auto sameHashOtherSize = entry("f", "file", "top", "h1");
  // Equal hashes decide alone: 99 against the stored 10 doesn't drop the content.
  sameHashOtherSize.size = 99;
  const auto cached = stored("f", ItemKind::file, "top", "h1");
  // With content kept, a missing, unknown or pendingDownload state gives materialized, while
  // synced is taken over. Without content, materialized becomes pendingDownload, because nothing
  // is there to back it, and blocked stays. Folders and packages without a state come out as
  // synced.
  const Case cases[] = {
      {"same hash, no feed state", cached, entry("f", "file", "top", "h1"), true, SyncState::materialized},
      {"same hash, pendingDownload", cached, entry("f", "file", "top", "h1", "pendingDownload"), true, SyncState::materialized},
      {"same hash, other size", cached, sameHashOtherSize, true, SyncState::materialized},
      {"same hash, synced", cached, entry("f", "file", "top", "h1", "synced"), true, SyncState::synced},
      {"same hash, unknown state", cached, entry("f", "file", "top", "h1", "floating"), true, SyncState::materialized},
      {"changed hash", cached, entry("f", "file", "top", "h2", "pendingDownload"), false, SyncState::pendingDownload},
      {"changed hash, materialized", cached, entry("f", "file", "top", "h2", "materialized"), false, SyncState::pendingDownload},
      {"changed hash, blocked", cached, entry("f", "file", "top", "h2", "blocked"), false, SyncState::blocked},
      {"hash on the feed only", hashless, entry("f", "file", "top", "h1"), false, SyncState::pendingDownload},
      {"hash on the phone only", cached, entry("f", "file", "top", std::nullopt), false, SyncState::pendingDownload},
      {"hashless, same size and second", hashless, fractional, true, SyncState::materialized},
      {"hashless, other size", hashless, resized, false, SyncState::pendingDownload},
      {"hashless, other second", hashless, nextSecond, false, SyncState::pendingDownload},
      {"new file", std::nullopt, entry("f", "file", "top", "h1"), false, SyncState::pendingDownload},
      {"file became a folder", cached, entry("f", "folder", "top", "h1"), false, SyncState::synced},
      {"folder, materialized state", std::nullopt, entry("d", "folder", "top", std::nullopt, "materialized"), false,
       SyncState::pendingDownload},
      {"package without state", std::nullopt, entry("p", "package", "top", std::nullopt), false, SyncState::synced},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // A null pointer stands for an item the phone doesn't have yet.
    const auto item = DirectLanChangesApplier::itemSnapshot(test.entry, test.existing ? &*test.existing : nullptr);
    EXPECT_EQ(item.cachedContentPath.has_value(), test.kept);
    EXPECT_EQ(item.syncState, test.state);
    // Generation, size and hash come from the feed, also when the cached content is kept.
    EXPECT_EQ(item.generation, SyncGeneration(2));
    EXPECT_EQ(item.size, test.entry.size);
    EXPECT_EQ(item.contentHash, test.entry.contentHash);
  }
}

TEST(DirectLanChangesApplier, ChoosesBetweenReplacingAndMerging) {
  struct Case {
    const char* mode;
    bool resetRequired;
    std::optional<bool> reset;
    bool existing;
    bool replaced;
  };
  // One reason is enough to replace: the mode "snapshot-bootstrap", resetRequired, reset set to
  // true, or no stored snapshot. A reset of false counts like an absent one.
  const Case cases[] = {
      {"journal", false, std::nullopt, true, false},   {"journal", false, false, true, false},
      {"snapshot-bootstrap", false, std::nullopt, true, true}, {"journal", true, std::nullopt, true, true},
      {"journal", false, true, true, true},             {"journal", false, std::nullopt, false, true},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(std::string(test.mode) + (test.resetRequired ? " resetRequired" : "") +
                 (test.reset.value_or(false) ? " reset" : "") + (test.existing ? "" : " no snapshot"));
    SnapshotFolder folder({stored("top", ItemKind::folder, std::nullopt, std::nullopt, SyncState::synced),
                           stored("old", ItemKind::file, "top", "h0")});
    // Removes the snapshot file but leaves "contents/old.bin" in place.
    if (!test.existing) std::filesystem::remove(folder.temporary / "provider-snapshot.json");
    // The feed doesn't mention "old", so that item survives a merge and vanishes in a replacement.
    auto changes = feed(test.mode, {entry("top", "folder", std::nullopt, std::nullopt)});
    changes.resetRequired = test.resetRequired;
    changes.reset = test.reset;

    const auto applied = DirectLanChangesApplier::apply(changes, folder.path());

    EXPECT_EQ(applied.replaced, test.replaced);
    EXPECT_EQ(applied.hadExistingSnapshot, test.existing);
    EXPECT_EQ(applied.snapshot.item(ItemID("old")) != nullptr, !test.replaced);
    // Without a stored snapshot no item names the old file, so nothing deletes it.
    EXPECT_EQ(folder.hasContent("old"), !test.replaced || !test.existing);
    // What apply returns must also be what it wrote to disk.
    EXPECT_EQ(ProviderSnapshot::load(folder.path()), applied.snapshot);
  }
}

// In a replacement the feed decides which items exist, except that an upload still pending on the
// phone is carried over if its parent is listed.
TEST(DirectLanChangesApplier, ReplacingKeepsValidContentsAndPendingUploadsUnderListedParents) {
  SnapshotFolder folder({stored("top", ItemKind::folder, std::nullopt, std::nullopt, SyncState::synced),
                         stored("same", ItemKind::file, "top", "h1"), stored("changed", ItemKind::file, "top", "h1"),
                         stored("dropped", ItemKind::file, "top", "h1"),
                         stored("upload", ItemKind::file, "top", std::nullopt, SyncState::pendingUpload),
                         stored("orphan", ItemKind::file, "gone", std::nullopt, SyncState::pendingUpload)});
  auto unsafe = entry("bad", "file", "top", "h1");
  // A name of ".." makes the entry unusable, and the feed is applied without it.
  unsafe.name = "..";
  auto changes = feed("snapshot-bootstrap", {entry("top", "folder", std::nullopt, std::nullopt),
                                             entry("same", "file", "top", "h1"), entry("changed", "file", "top", "h2"),
                                             unsafe, entry("child", "file", "bad", "h1")});
  changes.roots = {};

  const auto applied = DirectLanChangesApplier::apply(changes, folder.path());

  EXPECT_TRUE(applied.replaced);
  // The stored root and the counts 2 and 3 are not carried over.
  EXPECT_TRUE(applied.snapshot.roots.empty());
  EXPECT_EQ(applied.snapshot.unavailableRootCount, 0);
  EXPECT_EQ(applied.snapshot.skippedItemCount, 0);
  EXPECT_EQ(applied.snapshot.generatedAt, changes.generatedAt);
  // The order differs from the feed's and fits sorting by parent and then by name: no parent, then
  // "bad", then "top". "upload" stays because "top" is listed; "orphan" goes because "gone" is
  // not.
  std::vector<std::string> ids;
  for (const auto& item : applied.snapshot.items) ids.push_back(item.itemID.rawValue());
  // The unsafe entry goes alone; "child" names a parent that is not in the snapshot.
  EXPECT_EQ(ids, (std::vector<std::string>{"top", "child", "changed", "same", "upload"}));
  EXPECT_EQ(folder.item(applied, "same")->cachedContentPath, "contents/same.bin");
  EXPECT_TRUE(folder.hasContent("same"));
  // The hash went from h1 to h2, so the old bytes are deleted and the item waits for a download.
  EXPECT_EQ(folder.item(applied, "changed")->syncState, SyncState::pendingDownload);
  EXPECT_FALSE(folder.hasContent("changed"));
  EXPECT_FALSE(folder.hasContent("dropped"));
  // Index 4 is "upload" in the list above; the item is carried over field for field.
  EXPECT_EQ(*folder.item(applied, "upload"), folder.snapshot.items[4]);
}

// The order shows in "both", which is deleted and updated in one feed: it ends up present, but as
// a new item.
TEST(DirectLanChangesApplier, MergingAppliesDeletionsThenUpdates) {
  SnapshotFolder folder({stored("top", ItemKind::folder, std::nullopt, std::nullopt, SyncState::synced),
                         stored("dir", ItemKind::folder, "top", std::nullopt, SyncState::synced),
                         stored("inner", ItemKind::file, "dir", "h1"), stored("both", ItemKind::file, "top", "h1"),
                         stored("gone", ItemKind::file, "top", "h1"), stored("same", ItemKind::file, "top", "h1"),
                         stored("changed", ItemKind::file, "top", "h1"), stored("keep", ItemKind::file, "top", "h1")});
  // An entry with deletedAt stays in the snapshot as a marker, while its content file is removed.
  auto tombstone = entry("changed", "file", "top", "h2");
  tombstone.deletedAt = dates::fromWholeSeconds(1'700'000'300);
  // Carries hash h9, so the test would notice if the entry with the name "." were applied after
  // all.
  auto unsafe = entry("keep", "file", "top", "h9");
  unsafe.name = ".";
  // The empty ID at the end of the deletions matches no item and must not make the merge fail.
  const auto changes = feed("journal",
                            {entry("both", "file", "top", "h1"), entry("same", "file", "top", "h1"), tombstone, unsafe,
                             entry("new", "file", "top", "h5")},
                            {"dir", "both", "gone", ""});

  const auto applied = DirectLanChangesApplier::apply(changes, folder.path());

  EXPECT_FALSE(applied.replaced);
  // The feed names no roots, so a merge keeps the stored ones, and the two counts with them.
  EXPECT_EQ(applied.snapshot.roots, folder.snapshot.roots);
  EXPECT_EQ(applied.snapshot.unavailableRootCount, 2);
  EXPECT_EQ(applied.snapshot.skippedItemCount, 3);
  EXPECT_EQ(folder.item(applied, "dir"), nullptr);
  // Deleting a folder doesn't delete what is in it: "inner" stays, with its content, although
  // "dir" is gone.
  EXPECT_NE(folder.item(applied, "inner"), nullptr);
  EXPECT_TRUE(folder.hasContent("inner"));
  EXPECT_EQ(folder.item(applied, "gone"), nullptr);
  EXPECT_FALSE(folder.hasContent("gone"));
  ASSERT_NE(folder.item(applied, "both"), nullptr);
  // The hash is still h1, but the deletion ran first and took the cached file, so the update finds
  // nothing to keep.
  EXPECT_EQ(folder.item(applied, "both")->cachedContentPath, std::nullopt);
  EXPECT_FALSE(folder.hasContent("both"));
  EXPECT_EQ(folder.item(applied, "same")->syncState, SyncState::materialized);
  EXPECT_TRUE(folder.hasContent("same"));
  EXPECT_EQ(folder.item(applied, "changed")->deletedAt, tombstone.deletedAt);
  EXPECT_FALSE(folder.hasContent("changed"));
  // Index 7 is "keep", unchanged with hash h1 because its update was passed over.
  EXPECT_EQ(*folder.item(applied, "keep"), folder.snapshot.items[7]);
  EXPECT_EQ(folder.item(applied, "new")->syncState, SyncState::pendingDownload);
  EXPECT_EQ(ProviderSnapshot::load(folder.path()), applied.snapshot);
}

// Whichever step fails, the stored snapshot file has to stay the same byte for byte.
TEST(DirectLanChangesApplier, AFailingStepLeavesTheSnapshotAsItWas) {
  auto absolute = stored("abs", ItemKind::file, "top", "h1");
  absolute.cachedContentPath = "/etc/hostname";
  auto climbing = stored("up", ItemKind::file, "top", "h1");
  // Starts in "contents" but climbs two levels, which ends one level above the snapshot folder.
  climbing.cachedContentPath = "contents/../../x.bin";
  auto foreign = stored("own", ItemKind::file, "top", "h1");
  // Lies inside the snapshot folder but outside "contents", and deleting it would remove the
  // snapshot itself.
  foreign.cachedContentPath = "provider-snapshot.json";
  auto negative = entry("n", "file", "top", "h1");
  negative.size = -1;
  auto rootless = entry("n", "file", "top", "h1");
  rootless.rootID = "";
  auto wrongVersion = feed("journal", {});
  wrongVersion.apiVersion = "v1";
  auto badSchema = feed("journal", {});
  badSchema.schemaVersion = 2;
  auto emptyRoot = feed("journal", {});
  emptyRoot.roots = {{"r", "", "Top"}};

  struct Case {
    const char* name;
    std::vector<ProviderItemSnapshot> extra;
    DirectLanChangesV2Payload changes;
    // Picks the expected error: an export error for a bad cached path, a downloader error for a
    // bad feed.
    bool invalidPath;
  };
  // Several of the refused feeds would also delete or drop "a", so its content file shows whether
  // checking came before deleting. The path cases each make apply delete the extra item's content:
  // by a deletion, by a new hash, or by a replacement that doesn't list it.
  const Case cases[] = {
      {"api version", {}, wrongVersion, false},
      {"schema version", {}, badSchema, false},
      {"empty root field", {}, emptyRoot, false},
      {"unknown kind", {}, feed("journal", {entry("x", "symlink", "top", "h1")}, {"a"}), false},
      {"negative size", {}, feed("journal", {negative}, {"a"}), false},
      {"empty root ID", {}, feed("snapshot-bootstrap", {rootless}), false},
      {"absolute path deleted", {absolute}, feed("journal", {}, {"abs"}), true},
      {"climbing path replaced", {climbing}, feed("journal", {entry("up", "file", "top", "h2")}), true},
      {"another file's path dropped", {foreign}, feed("snapshot-bootstrap", {}), true},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    std::vector<ProviderItemSnapshot> items{stored("top", ItemKind::folder, std::nullopt, std::nullopt, SyncState::synced),
                                            stored("a", ItemKind::file, "top", "h1")};
    items.insert(items.end(), test.extra.begin(), test.extra.end());
    SnapshotFolder folder(items);
    // Read as raw bytes, so even a rewrite with equal meaning but other bytes would be noticed.
    const auto before = WholeFile::read(folder.temporary / "provider-snapshot.json");

    if (test.invalidPath) {
      EXPECT_THROW(DirectLanChangesApplier::apply(test.changes, folder.path()), ProviderSnapshotExportError);
    } else {
      EXPECT_THROW(DirectLanChangesApplier::apply(test.changes, folder.path()), DirectLanSnapshotDownloaderError);
      EXPECT_TRUE(folder.hasContent("a"));  // refused before anything was deleted
    }
    EXPECT_EQ(WholeFile::read(folder.temporary / "provider-snapshot.json"), before);
  }
}

TEST(DirectLanChangesApplier, RefusesToDeleteThroughASymlinkedContentsFolder) {
  SnapshotFolder folder({stored("a", ItemKind::file, std::nullopt, "h1")});
  TemporaryFolder elsewhere;
  // Has the name that "contents/a.bin" leads to through the link, so following the link would
  // delete this file.
  elsewhere.write("a.bin", "not the phone's");
  // The real folder has to go first, since a link can't be created where something already exists.
  std::filesystem::remove_all(folder.temporary / "contents");
  std::filesystem::create_directory_symlink(elsewhere.path(), folder.temporary / "contents");

  // The cached path itself is well formed here; it is the linked folder that makes the deletion
  // fail.
  EXPECT_THROW(DirectLanChangesApplier::apply(feed("journal", {}, {"a"}), folder.path()), std::system_error);
  EXPECT_TRUE(std::filesystem::exists(elsewhere / "a.bin"));
}

}  // namespace direct_lan_changes_applier_test
}  // namespace kestrova
