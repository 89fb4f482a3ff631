#include <gtest/gtest.h>
#include <sys/stat.h>

#include "SnapshotTestSupport.h"
#include "core/snapshot/ProviderItemIdentity.h"
#include "core/snapshot/ProviderSnapshotContentFiles.h"
#include "core/snapshot/ProviderSnapshotScanSession.h"
#include "platform/crypto/Sha256.h"
#include "platform/encoding/Hex.h"

namespace kestrova {
namespace provider_snapshot_scan_items_test {

using namespace snapshot_test;
using Reason = ProviderSnapshotSkippedItem::Reason;

std::string sha256(const std::string& text) {
  const auto digest = Sha256::hash(std::string_view(text));
  return Hex::encode(ByteView(digest.data(), digest.size()));
}

// A root folder with one file, and a way to run one item through a fresh session, the way a scan
// pass does: list the root, take the file's entry, build its record.
class ItemBuilding : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = folder_ / "root";
    contents_ = folder_ / "snapshot" / "contents";
    std::filesystem::create_directories(contents_);
    writeFile(root_ / "report.txt", "hello");
    setModified(root_ / "report.txt", 1700000000, 250000000);
    std::filesystem::create_directory(root_ / "folder");
  }

  struct Built {
    ProviderItemSnapshot item;
    std::vector<ProviderSnapshotSkippedItem> skipped;
    std::vector<std::filesystem::path> invalidated;
  };

  Built build(const std::string& name, ProviderSnapshotExportOptions options,
              std::optional<ProviderItemSnapshot> previousItem = std::nullopt, ProviderItemIdentityState identity = {},
              std::optional<ItemID> parentID = ItemID("item-parent")) {
    std::optional<ProviderSnapshot> previous;
    if (previousItem) {
      previous.emplace();
      previous->items.push_back(*previousItem);
    }
    ProviderSnapshotScanSession session(ProviderScanFileSystem{}, options, contents_, at(1714558830), previous,
                                        identity);
    const auto context = *session.makeRootContext(root_);
    const auto entries = *session.collectListing(context, root_, {});
    const auto entry =
        std::find_if(entries.begin(), entries.end(), [&](const ScannedEntry& one) { return one.name == name; });
    EXPECT_NE(entry, entries.end()) << name;
    auto item = session.makeItem(*entry, itemID_, parentID, context);
    return Built{std::move(item), session.skippedItems(), session.invalidatedCacheURLs()};
  }

  std::filesystem::path copyFile() const { return contents_ / (itemID_.rawValue() + ".bin"); }

  TemporaryFolder folder_;
  std::filesystem::path root_;
  std::filesystem::path contents_;
  const ItemID itemID_ = ItemID("item-4a1f");
};

TEST_F(ItemBuilding, CachesAndHashesAFileSoThatTheCopyMatchesItsHash) {
  const auto built = build("report.txt", ProviderSnapshotExportOptions::materializedContents);
  const ProviderItemSnapshot& item = built.item;
  EXPECT_EQ(item.itemID, itemID_);
  EXPECT_EQ(item.parentID, ItemID("item-parent"));
  EXPECT_EQ(item.name, "report.txt");
  EXPECT_EQ(item.kind, ItemKind::file);
  EXPECT_EQ(item.size, 5);
  EXPECT_EQ(item.modifiedAt, at(1700000000));
  EXPECT_EQ(item.contentHash, sha256("hello"));
  EXPECT_EQ(item.cachedContentPath, "contents/item-4a1f.bin");
  EXPECT_EQ(item.generation, SyncGeneration(1));
  EXPECT_FALSE(item.deletedAt);
  EXPECT_EQ(item.syncState, SyncState::materialized);
  EXPECT_EQ(sha256(readFile(copyFile())), item.contentHash);
  EXPECT_TRUE(built.skipped.empty());
  struct stat info {};
  ::stat(copyFile().c_str(), &info);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // Nothing but the copy is left in the contents folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(contents_), std::filesystem::directory_iterator()), 1);

  const auto folderItem = build("folder", ProviderSnapshotExportOptions::materializedContents).item;
  EXPECT_EQ(folderItem.kind, ItemKind::folder);
  EXPECT_FALSE(folderItem.contentHash);
  EXPECT_FALSE(folderItem.cachedContentPath);
  EXPECT_EQ(folderItem.syncState, SyncState::synced);
}

TEST_F(ItemBuilding, ReusesTheWorkOfTheLastScanOnlyForUnchangedFiles) {
  const auto first = build("report.txt", ProviderSnapshotExportOptions::materializedContents).item;

  // Same size, same second: not read again, so the new bytes stay unseen.
  writeFile(root_ / "report.txt", "HELLO");
  setModified(root_ / "report.txt", 1700000000, 900000000);
  const auto unchanged = build("report.txt", ProviderSnapshotExportOptions::materializedContents, first).item;
  EXPECT_EQ(unchanged.contentHash, sha256("hello"));
  EXPECT_EQ(readFile(copyFile()), "hello");
  EXPECT_EQ(unchanged.generation, SyncGeneration(1));

  // A later second with the same size: hashed and copied again, one generation up.
  setModified(root_ / "report.txt", 1700000001);
  const auto rewritten = build("report.txt", ProviderSnapshotExportOptions::materializedContents, unchanged).item;
  EXPECT_EQ(rewritten.contentHash, sha256("HELLO"));
  EXPECT_EQ(readFile(copyFile()), "HELLO");
  EXPECT_EQ(rewritten.generation, SyncGeneration(2));

  // The copy went missing: made again although the file is unchanged.
  std::filesystem::remove(copyFile());
  EXPECT_EQ(build("report.txt", ProviderSnapshotExportOptions::materializedContents, rewritten).item.syncState,
            SyncState::materialized);
  EXPECT_EQ(readFile(copyFile()), "HELLO");
}

TEST_F(ItemBuilding, ContentOptionsDecideHashCopyAndState) {
  const auto cached = build("report.txt", ProviderSnapshotExportOptions::materializedContents).item;
  const ProviderSnapshotExportOptions lazy = ProviderSnapshotExportOptions::lazyContents;
  const ProviderSnapshotExportOptions hashOnly(false, true);
  const ProviderSnapshotExportOptions copyOnly(true, false);
  auto withoutHash = cached;
  withoutHash.contentHash.reset();

  const struct {
    const char* what;
    ProviderSnapshotExportOptions options;
    ProviderItemSnapshot previous;
    bool touch;  // move the file to a later second first
    std::optional<std::string> hash;
    SyncState state;
    bool invalidated;
  } cases[] = {
      {"lazy, unchanged: previous hash kept, copy left alone", lazy, cached, false, sha256("hello"),
       SyncState::pendingDownload, false},
      {"hash only, unchanged without a hash: hashed now", hashOnly, withoutHash, false, sha256("hello"),
       SyncState::pendingDownload, false},
      {"copy only, unchanged without a hash: no hash needed", copyOnly, withoutHash, false, std::nullopt,
       SyncState::materialized, false},
      {"lazy, changed: no hash, old copy scheduled for deletion", lazy, cached, true, std::nullopt,
       SyncState::pendingDownload, true},
      {"hash only, changed: hashed, old copy scheduled for deletion", hashOnly, cached, true, sha256("hello"),
       SyncState::pendingDownload, true},
      {"copy only, changed: copied without a hash", copyOnly, cached, true, std::nullopt, SyncState::materialized,
       false},
  };
  for (const auto& c : cases) {
    setModified(root_ / "report.txt", c.touch ? 1700000500 : 1700000000);
    const auto built = build("report.txt", c.options, c.previous);
    EXPECT_EQ(built.item.contentHash, c.hash) << c.what;
    EXPECT_EQ(built.item.syncState, c.state) << c.what;
    EXPECT_EQ(built.item.cachedContentPath, "contents/item-4a1f.bin") << c.what;
    EXPECT_EQ(built.invalidated,
              c.invalidated ? std::vector<std::filesystem::path>{copyFile()} : std::vector<std::filesystem::path>{})
        << c.what;
    EXPECT_TRUE(std::filesystem::exists(copyFile())) << c.what;  // scheduling never deletes
  }
}

TEST_F(ItemBuilding, UnreadableContentBlocksTheItemWithoutStoppingTheScan) {
  ProviderSnapshotScanSession session(ProviderScanFileSystem{}, ProviderSnapshotExportOptions::materializedContents,
                                      contents_, at(1714558830), std::nullopt, {});
  const auto context = *session.makeRootContext(root_);
  ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0644), 0);
  const auto entries = *session.collectListing(context, root_, {});

  // The pipe is left out by the listing, never waited on; the file vanishes between listing and reading.
  std::filesystem::remove(root_ / "report.txt");
  for (const auto& entry : entries) {
    if (entry.kind != ItemKind::file) continue;
    const auto item = session.makeItem(entry, ItemID("item-" + entry.name), ItemID("p"), context);
    EXPECT_EQ(item.syncState, SyncState::blocked) << entry.name;
    EXPECT_FALSE(item.contentHash) << entry.name;
  }
  ASSERT_EQ(session.skippedItems().size(), 2u);
  EXPECT_EQ(session.skippedItems()[0],
            (ProviderSnapshotSkippedItem{context.rootID, "pipe", Reason::contentUnreadable, "not a regular file or folder"}));
  EXPECT_EQ(session.skippedItems()[1],
            (ProviderSnapshotSkippedItem{context.rootID, "report.txt", Reason::contentUnreadable, "POSIX 2"}));
  EXPECT_TRUE(std::filesystem::is_empty(contents_));
}

TEST_F(ItemBuilding, GenerationsNeverGoBackAndRiseWithTheSignature) {
  const auto first = build("report.txt", ProviderSnapshotExportOptions::lazyContents).item;
  ProviderItemIdentityState identity;
  identity.entries.insert_or_assign("k1", ProviderItemIdentityState::Entry{itemID_, std::nullopt, 7});
  identity.entries.insert_or_assign("k2", ProviderItemIdentityState::Entry{itemID_, std::nullopt, 3});
  identity.entries.insert_or_assign("k3", ProviderItemIdentityState::Entry{itemID_, std::nullopt, -20});
  identity.entries.insert_or_assign("k4", ProviderItemIdentityState::Entry{ItemID("item-other"), std::nullopt, 50});

  // Back after an absence: past every generation the identity file recorded for the ID.
  EXPECT_EQ(build("report.txt", ProviderSnapshotExportOptions::lazyContents, std::nullopt, identity).item.generation,
            SyncGeneration(8));
  // Unchanged: the larger of the previous generation and the identity floor.
  EXPECT_EQ(build("report.txt", ProviderSnapshotExportOptions::lazyContents, first, identity).item.generation,
            SyncGeneration(7));
  // Moved to another folder: the signature changed.
  EXPECT_EQ(build("report.txt", ProviderSnapshotExportOptions::lazyContents, first, {}, ItemID("item-elsewhere"))
                .item.generation,
            SyncGeneration(2));
  // A folder's own times are not in its signature.
  const auto folder = build("folder", ProviderSnapshotExportOptions::lazyContents).item;
  setModified(root_ / "folder", 1800000000);
  EXPECT_EQ(build("folder", ProviderSnapshotExportOptions::lazyContents, folder).item.generation, SyncGeneration(1));
  // The largest generation stays where it is instead of overflowing.
  auto worn = first;
  worn.generation = SyncGeneration(INT64_MAX);
  EXPECT_EQ(build("report.txt", ProviderSnapshotExportOptions::lazyContents, worn, {}, ItemID("item-elsewhere"))
                .item.generation,
            SyncGeneration(INT64_MAX));
}

TEST(ProviderSnapshotContentFiles, CopiesReplaceAtomicallyAndFailuresLeaveNoTrace) {
  TemporaryFolder folder;
  writeFile(folder / "source", std::string(3 << 20, 'k'));  // several read chunks
  writeFile(folder / "copy.bin", "old copy");
  EXPECT_EQ(ProviderSnapshotContentFiles::copyAtomically(folder / "source", folder / "copy.bin", true),
            sha256(std::string(3 << 20, 'k')));
  EXPECT_EQ(readFile(folder / "copy.bin"), std::string(3 << 20, 'k'));
  EXPECT_EQ(ProviderSnapshotContentFiles::hashFile(folder / "source"), sha256(std::string(3 << 20, 'k')));

  std::filesystem::create_symlink(folder / "source", folder / "link");
  EXPECT_THROW(ProviderSnapshotContentFiles::copyAtomically(folder / "link", folder / "copy.bin", false),
               std::system_error);
  EXPECT_THROW(ProviderSnapshotContentFiles::hashFile(folder / "link"), std::system_error);
  EXPECT_THROW(ProviderSnapshotContentFiles::copyAtomically(folder / "missing", folder / "copy.bin", true),
               std::system_error);
  EXPECT_EQ(readFile(folder / "copy.bin").size(), std::size_t{3 << 20});
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder.path()))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"copy.bin", "link", "source"}));
}

}  // namespace provider_snapshot_scan_items_test
}  // namespace kestrova
