/*
 * Checks how an index is filled once from the older snapshot, identity and journal files, so that
 * item IDs, generations and sequence numbers carry on. The fixture keeps a snapshot and an
 * identity state in memory; tests change them, and the seeding helper writes both to disk before
 * it calls the seeder. Results are then read from the returned report, from the index tables under
 * the index lock, or through the changes operation. The root and root item IDs come from the open
 * index, so an index has to exist before snapshot items are built. Further tests cover the cases
 * in which nothing is seeded, and a crawl that follows the seeding.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "IndexDiskTreeSupport.h"
#include "IndexTestSupport.h"
#include "agent/index/IndexCrawler.h"
#include "agent/index/IndexReconciler.h"
#include "agent/index/IndexSeeder.h"
#include "core/snapshot/ProviderSnapshotJournalMetadata.h"
#include "core/snapshot/ProviderSnapshotOperationQueue.h"
#include "platform/files/AtomicFile.h"
#include "platform/json/Json.h"
#include "platform/time/Clock.h"

namespace kestrova {
namespace index_seeder_test {

using indextest::ScratchFolder;

// A served root "R" with a pristine index, and the legacy files the seeder reads beside it.
class LegacySeeding : public ::testing::Test {
 protected:
  // The index is opened before the snapshot is filled, because rootID() and rootItemID() read from
  // it. The snapshot's root item has to carry the index's own root ID to be matched with the row
  // already there. Its generation of 3 differs from the helper's default of 1, so a test can see
  // that it was taken over.
  LegacySeeding() {
    root_ = scratch_.folder("R");
    files_ = {scratch_ / "ProviderSnapshot", scratch_ / "item-identities.json", scratch_ / "sync-operations.jsonl"};
    reopen();
    snapshot_.generatedAt = dates::fromWholeSeconds(1'700'000'000);
    snapshot_.roots = {ProviderRootSnapshot{rootID(), rootItemID(), "R"}};
    snapshot_.items = {item(rootItemID().rawValue(), std::nullopt, "R", ItemKind::folder, 3)};
  }

  // The old index is released first, so that two are never open on the same file; assigning
  // directly would build the new one while the old still lives.
  void reopen() {
    index_.reset();
    index_ = std::make_unique<SQLiteItemIndex>(indextest::configurationFor(scratch_ / "index.sqlite", {root_}), clock_);
  }

  RootID rootID() const { return index_->roots().front().rootID; }
  ItemID rootItemID() const { return index_->roots().front().rootItemID; }

  // Files get size 42, folders and packages 0. The root ID is that of the index open at the time
  // of the call, so items built before the index is replaced may not fit the new one.
  ProviderItemSnapshot item(const std::string& id, std::optional<std::string> parent, const std::string& name,
                            ItemKind kind, std::int64_t generation = 1) const {
    return ProviderItemSnapshot{
        .itemID = ItemID(id),
        .parentID = parent ? std::optional<ItemID>(ItemID(*parent)) : std::nullopt,
        .rootID = rootID(),
        .name = name,
        .kind = kind,
        .size = kind == ItemKind::file ? 42 : 0,
        .modifiedAt = dates::fromWholeSeconds(1'690'000'000),
        .contentHash = std::nullopt,
        .cachedContentPath = std::nullopt,
        .generation = SyncGeneration(generation),
        .deletedAt = std::nullopt,
        .syncState = SyncState::synced,
    };
  }

  void add(const std::string& id, const std::string& parent, const std::string& name, ItemKind kind,
           std::int64_t generation = 1) {
    snapshot_.items.push_back(item(id, parent, name, kind, generation));
  }

  // Entries are keyed by root ID, a bar and the file key, for example "<root>|dev1:7". A second
  // call with the same file key replaces the first entry, whichever item it named.
  void identity(const std::string& fileKey, const std::string& itemID, std::optional<std::string> birth,
                std::optional<std::int64_t> generation = std::nullopt) {
    identities_.entries.insert_or_assign(rootID().rawValue() + "|" + fileKey,
                                         ProviderItemIdentityState::Entry{ItemID(itemID), std::move(birth), generation});
  }

  // Item ID and name derive from the sequence, so 13 gives item-op13 named n13, directly below the
  // root. The new generation is 2, which tells it from the base of 1 when the record is read back.
  ProviderSnapshotSyncOperation operation(std::int64_t sequence, OperationType type, ItemKind kind) const {
    return ProviderSnapshotSyncOperation{
        .sequence = sequence,
        .itemID = ItemID("item-op" + std::to_string(sequence)),
        .rootID = rootID(),
        .parentID = rootItemID(),
        .name = "n" + std::to_string(sequence),
        .kind = kind,
        .type = type,
        .baseGeneration = SyncGeneration(1),
        .newGeneration = SyncGeneration(2),
        .previousContentHash = std::nullopt,
        .contentHash = std::nullopt,
        .size = 0,
        .modifiedAt = dates::fromWholeSeconds(1'690'000'000),
        .createdAt = dates::fromWholeSeconds(1'695'000'000),
    };
  }

  // Journal lines and a sidecar with the given epoch and floor.
  void writeJournal(const std::vector<ProviderSnapshotSyncOperation>& operations, std::int64_t epoch,
                    std::int64_t floor) {
    // The sidecar goes where the queue itself looks for its metadata, and is written after the
    // lines are appended, so the epoch and floor given here are the ones that stand.
    const ProviderSnapshotOperationQueue queue(files_.journalURL);
    queue.appendOperations(operations);
    ProviderSnapshotJournalMetadata metadata;
    metadata.lineage = "0123456789abcdef";
    metadata.epoch = epoch;
    metadata.floorSequence = floor;
    metadata.createdAt = dates::fromWholeSeconds(1'690'000'000);
    AtomicFile::write(queue.metadataURL(), Json::encode(metadata, operationJournalFormat()));
  }

  // Writes whatever the test has put in the snapshot and identities, even when they are unchanged,
  // and then seeds. A test that needs a missing or damaged snapshot has to call the seeder
  // directly. The journal is left alone, so writeJournal() must come before this.
  std::optional<IndexSeedReport> seed(std::optional<std::int64_t> maxDepth = std::nullopt) {
    snapshot_.write(files_.snapshotDirectory);
    identities_.write(files_.identityStateURL);
    return IndexSeeder::seedIfNeeded(*index_, files_, maxDepth);
  }

  // Fills in just the five selected columns; the other fields of a TreeRow keep their defaults and
  // say nothing about the stored row.
  std::map<std::string, indextest::TreeRow> rows() {
    std::map<std::string, indextest::TreeRow> byItem;
    std::lock_guard guard(index_->lock());
    index_->writer().query("SELECT item_id, generation, listed_at, file_key, seq FROM items", {}, [&](const IndexRow& row) {
      indextest::TreeRow tree;
      tree.itemID = row.text(0);
      tree.generation = row.integer(1);
      tree.listedAt = row.optionalInteger(2);
      tree.fileKey = row.optionalText(3);
      tree.seq = row.integer(4);
      byItem[tree.itemID] = tree;
      return true;
    });
    return byItem;
  }

  // The outer optional means that no row was found, and value() then throws; the inner one is a
  // NULL birth. A null result therefore stands for an item that exists without a birth.
  std::optional<std::string> birthOf(const std::string& itemID) {
    std::lock_guard guard(index_->lock());
    return index_->writer()
        .first("SELECT birth FROM items WHERE item_id = ?", {itemID}, [](const IndexRow& row) { return row.optionalText(0); })
        .value();
  }

  std::optional<std::string> meta(const std::string& key) {
    std::lock_guard guard(index_->lock());
    return index_->writer().meta(key);
  }

  // Members are destroyed in reverse order, so index_ goes before the clock it was given and
  // before the folder that holds its database file.
  ScratchFolder scratch_;
  FakeClock clock_;
  std::filesystem::path root_;
  IndexSeeder::LegacyFiles files_;
  std::unique_ptr<SQLiteItemIndex> index_;
  ProviderSnapshot snapshot_;
  ProviderItemIdentityState identities_;
};

TEST_F(LegacySeeding, TheDepthLimitDecidesWhichFoldersAreListed) {
  struct Case {
    std::optional<std::int64_t> maxDepth;
    int listedFolders;
    int unlistedFolders;
    std::vector<std::string> listed;  // root, a, b, c, p.app in this order: which have listed_at
  };
  // A folder is listed when its depth, counted from 0 at the root, is below the limit. With 2, the
  // root (0) and a (1) are listed, while b (2) and c (3) are not; with 0 not even the root is. The
  // package is listed in each case and is left out of both folder counts.
  const Case cases[] = {
      {std::nullopt, 4, 0, {"root", "a", "b", "c", "p"}},
      {0, 0, 4, {"p"}},
      {2, 2, 2, {"root", "a", "p"}},
  };
  for (const Case& c : cases) {
    ScratchFolder scratch;  // a fresh index per case
    SetUp();
    // The index is closed before the paths are changed, and the snapshot is rebuilt after the new
    // one opens, since a fresh index brings its own root IDs.
    index_.reset();
    root_ = scratch.folder("R");
    files_ = {scratch / "ProviderSnapshot", scratch / "item-identities.json", scratch / "sync-operations.jsonl"};
    index_ = std::make_unique<SQLiteItemIndex>(indextest::configurationFor(scratch / "index.sqlite", {root_}), clock_);
    snapshot_.roots = {ProviderRootSnapshot{rootID(), rootItemID(), "R"}};
    snapshot_.items = {item(rootItemID().rawValue(), std::nullopt, "R", ItemKind::folder, 3)};
    add("item-a", rootItemID().rawValue(), "a", ItemKind::folder);
    add("item-b", "item-a", "b", ItemKind::folder);
    add("item-c", "item-b", "c", ItemKind::folder);
    add("item-x", "item-b", "x.txt", ItemKind::file);
    add("item-p", "item-a", "p.app", ItemKind::package);

    const auto report = seed(c.maxDepth);
    ASSERT_TRUE(report);
    // Five are a, b, c, x.txt and p.app. The root is not counted, as its row was in the index
    // already.
    EXPECT_EQ(report->seededItems, 5);
    EXPECT_EQ(report->listedFolders, c.listedFolders);
    EXPECT_EQ(report->unlistedFolders, c.unlistedFolders);
    const auto seeded = rows();
    const std::map<std::string, std::string> ids{{"root", rootItemID().rawValue()},
                                                 {"a", "item-a"},
                                                 {"b", "item-b"},
                                                 {"c", "item-c"},
                                                 {"p", "item-p"}};
    for (const auto& [label, id] : ids) {
      const bool expectListed = std::find(c.listed.begin(), c.listed.end(), label) != c.listed.end();
      EXPECT_EQ(seeded.at(id).listedAt.has_value(), expectListed) << label << " depth " << c.maxDepth.value_or(-1);
    }
    // The root's existing row takes over the snapshot's generation.
    EXPECT_EQ(seeded.at(rootItemID().rawValue()).generation, 3);
    EXPECT_FALSE(seeded.at("item-x").listedAt);
    // The scratch folder of this pass ends here, while index_ belongs to the fixture, so the index
    // has to be closed first.
    index_.reset();
  }
}

TEST_F(LegacySeeding, NamesFileKeysAndGenerations) {
  const std::string root = rootItemID().rawValue();
  // Both spellings are one name to the index, and a folder cannot hold a name twice, so the item
  // that comes first in the snapshot is kept.
  add("item-e1", root, "caf\xC3\xA9", ItemKind::file);   // precomposed
  add("item-e2", root, "cafe\xCC\x81", ItemKind::file);  // the same name decomposed: skipped
  add("item-m", root, "m.txt", ItemKind::file, 5);
  add("item-n", root, "n.txt", ItemKind::file);
  add("item-gone", root, "gone.txt", ItemKind::file);
  snapshot_.items.back().deletedAt = dates::fromWholeSeconds(1'699'000'000);
  add("item-stray", root, "stray.txt", ItemKind::file);
  snapshot_.items.back().rootID = RootID("root-elsewhere");  // under this root's folder, of another root
  // A root the index does not serve, with an item of its own.
  snapshot_.roots.push_back(ProviderRootSnapshot{RootID("root-other"), ItemID("item-other-root"), "Other"});
  snapshot_.items.push_back(item("item-other-root", std::nullopt, "Other", ItemKind::folder));
  snapshot_.items.back().rootID = RootID("root-other");
  add("item-other-child", "item-other-root", "child.txt", ItemKind::file);
  snapshot_.items.back().rootID = RootID("root-other");

  identity("dev1:7", "item-m", "1690000000.5", 7);
  identity("dev1:7", "item-m", "1690000000.5", 7);
  // Two identities that must not reach item-n: this key has no bar and so names no root, and the
  // next one names a root other than the item's. Had either been used, item-n would show a birth
  // or the generation 99.
  identities_.entries.insert_or_assign("no-bar-key", ProviderItemIdentityState::Entry{ItemID("item-n"), "1.1", 99});
  identities_.entries.insert_or_assign(RootID("root-x").rawValue() + "|dev1:7",
                                       ProviderItemIdentityState::Entry{ItemID("item-n"), "1690000001.0", std::nullopt});

  const auto report = seed();
  ASSERT_TRUE(report);
  // The three are item-e1, item-m and item-n. The deleted item and the items of the unserved root
  // are left out without being counted as skipped.
  EXPECT_EQ(report->seededItems, 3);
  EXPECT_EQ(report->skippedItems, 2);  // the repeated name and the stray item
  const auto seeded = rows();
  EXPECT_TRUE(seeded.contains("item-e1"));
  EXPECT_FALSE(seeded.contains("item-e2"));
  EXPECT_FALSE(seeded.contains("item-gone"));
  EXPECT_FALSE(seeded.contains("item-other-child"));
  // The file key goes to the first item that claims it, with its birth; the identity generation wins.
  EXPECT_EQ(seeded.at("item-m").fileKey, "dev1:7");
  EXPECT_EQ(birthOf("item-m"), "1690000000.5");
  // The snapshot says 5 and the identity entry 7.
  EXPECT_EQ(seeded.at("item-m").generation, 7);
  EXPECT_EQ(seeded.at("item-n").fileKey, std::nullopt);
  EXPECT_EQ(birthOf("item-n"), std::nullopt);
  EXPECT_EQ(seeded.at("item-n").generation, 1);
}

// Sequences 11 to 20 sit above a floor of 10. Number 12 is a delete and 13 a folder, so that the
// three forms a change can take are seen when reading back.
TEST_F(LegacySeeding, TheJournalContinuesWhereTheLegacyJournalStopped) {
  std::vector<ProviderSnapshotSyncOperation> operations;
  for (std::int64_t sequence = 11; sequence <= 20; ++sequence) {
    operations.push_back(operation(sequence, sequence == 12 ? OperationType::delete_ : OperationType::create,
                                   sequence == 13 ? ItemKind::folder : ItemKind::file));
  }
  writeJournal(operations, 3, 10);

  const auto report = seed();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->importedRecords, 10);
  // Built from the sidecar's epoch number 3, a dash and its lineage. Anchors that clients hold
  // from the older journal stay usable just because this text and the sequences carry on.
  EXPECT_EQ(report->epoch, "3-0123456789abcdef");
  EXPECT_EQ(report->floorSeq, 10);
  EXPECT_EQ(report->highWaterSeq, 20);
  EXPECT_EQ(index_->epoch(), "3-0123456789abcdef");
  EXPECT_EQ(index_->highWater(), 20);
  // The root row is stamped with the imported high water, not with 0.
  EXPECT_EQ(rows().at(rootItemID().rawValue()).seq, 20);
  // Seeded rows are taken from a record and not from the disk, so the index is left in the
  // crawling state with a verification still to be done.
  EXPECT_EQ(meta("crawl_state"), "crawling");
  EXPECT_EQ(meta("verification_needed"), "1");
  EXPECT_EQ(meta("seeded_from"), "legacy-snapshot");
  EXPECT_EQ(report->description(),
            "IndexSeedReport(seededItems: 0, listedFolders: 1, unlistedFolders: 0, importedRecords: 10, "
            "skippedItems: 0, epoch: \"3-0123456789abcdef\", highWaterSeq: 20, floorSeq: 10)");

  // The imported rows read back through the changes operation of the continued journal.
  const auto changes = index_->changes(V3ChangesRequest{V3Anchor("3-0123456789abcdef", 10), 1000}, 1 << 20);
  // An anchor exactly at the floor is still answered with changes: nothing after 10 is lacking, so
  // the client need not start over.
  EXPECT_FALSE(changes.reset);
  ASSERT_EQ(changes.changes.size(), 10u);
  EXPECT_EQ(changes.changes[0].seq, 11);
  // A create is reported as an update, because the protocol's change carries the item's record
  // either way; a delete carries none.
  EXPECT_EQ(changes.changes[0].op, V3ChangeOp::updated);
  EXPECT_EQ(changes.changes[1].op, V3ChangeOp::deleted);
  EXPECT_FALSE(changes.changes[1].item);
  ASSERT_TRUE(changes.changes[2].item);
  // A folder's version joins the epoch with the sequence of its own change, 13 here. Files have no
  // folder version.
  EXPECT_EQ(changes.changes[2].item->folderVersion, V3FolderVersion("3-0123456789abcdef", 13));
  EXPECT_EQ(changes.changes[2].item->generation, 2);
  EXPECT_FALSE(changes.changes[0].item->folderVersion);

  // Seeded once: the index holds data of its own now.
  EXPECT_FALSE(IndexSeeder::isPristine(*index_));
  // The same files are still on disk; the refusal comes from the index no longer being pristine,
  // which keeps a restart from seeding over newer data.
  EXPECT_EQ(IndexSeeder::seedIfNeeded(*index_, files_, std::nullopt), std::nullopt);
}

// With no sidecar there is no epoch or floor to continue, so the index keeps the epoch it was
// created with and its journal stays at 0.
TEST_F(LegacySeeding, WithoutASidecarTheIndexKeepsItsOwnJournal) {
  const std::string ownEpoch = index_->epoch();
  const auto report = seed();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->epoch, ownEpoch);
  EXPECT_EQ(report->highWaterSeq, 0);
  EXPECT_EQ(report->floorSeq, 0);
  EXPECT_EQ(report->importedRecords, 0);
}

TEST_F(LegacySeeding, OnlyAPristineIndexWithASnapshotIsSeeded) {
  EXPECT_EQ(IndexSeeder::seedIfNeeded(*index_, files_, std::nullopt), std::nullopt);  // no snapshot file

  const std::int64_t rootRow = index_->roots().front().rowID;
  // Each step spoils a fresh index in one way: a root already listed, an item below the root, or a
  // journal entry. They reach index_ through the fixture, so they act on the index of the current
  // pass, whereas rootRow was read once and relies on the sole root having the same row in each.
  const std::function<void()> makeImpure[] = {
      [&] { index_->write([&] { index_->writer().run("UPDATE items SET listed_at = 1 WHERE rowid = ?", {rootRow}); }); },
      [&] { indextest::insertFile(*index_, rootRow, "x.txt"); },
      [&] {
        index_->write([&] {
          index_->insertJournal(V3Change{.op = V3ChangeOp::deleted, .itemID = ItemID("item-z"), .seq = 0}, clock_.now());
        });
      },
  };
  for (const auto& impure : makeImpure) {
    ScratchFolder scratch;
    root_ = scratch.folder("R");
    index_ = std::make_unique<SQLiteItemIndex>(indextest::configurationFor(scratch / "index.sqlite", {root_}), clock_);
    snapshot_.roots = {ProviderRootSnapshot{rootID(), rootItemID(), "R"}};
    snapshot_.items = {item(rootItemID().rawValue(), std::nullopt, "R", ItemKind::folder)};
    add("item-a", rootItemID().rawValue(), "a", ItemKind::folder);
    // The snapshot directory moves along with the new index, and seed() writes a valid snapshot
    // there, so the null result below is due to the index and not to a missing file.
    files_.snapshotDirectory = scratch / "ProviderSnapshot";
    impure();
    EXPECT_FALSE(IndexSeeder::isPristine(*index_));
    EXPECT_EQ(seed(), std::nullopt);
    EXPECT_FALSE(rows().contains("item-a"));
    // Closed before the scratch folder of this pass is destroyed.
    index_.reset();
  }
}

TEST_F(LegacySeeding, AnUnreadableSnapshotFailsAndLeavesTheIndexPristine) {
  std::filesystem::create_directories(files_.snapshotDirectory);
  indextest::writeFile(files_.snapshotDirectory / "provider-snapshot.json", "{\"roots\": [");
  // Called directly, because seed() would first write the fixture's valid snapshot into this
  // directory. The index has to stay pristine, or a later attempt with a readable snapshot would
  // be refused.
  EXPECT_ANY_THROW(IndexSeeder::seedIfNeeded(*index_, files_, std::nullopt));
  EXPECT_TRUE(IndexSeeder::isPristine(*index_));
}

// The identities' file keys are the index's own: after a rename on disk the verification crawl
// keeps the seeded item ID.
TEST_F(LegacySeeding, SeededFileKeysFollowAnObjectThroughARename) {
  // The objects must exist before seeding, as their file keys are made from the device and inode
  // numbers that lstat reports.
  std::filesystem::create_directories(root_ / "a");
  indextest::writeFile(root_ / "a" / "x.txt", "x");
  struct stat status {};
  ASSERT_EQ(::lstat((root_ / "a" / "x.txt").c_str(), &status), 0);
  struct stat folderStatus {};
  ASSERT_EQ(::lstat((root_ / "a").c_str(), &folderStatus), 0);
  const IndexRootContext& context = index_->roots().front();

  add("item-a", rootItemID().rawValue(), "a", ItemKind::folder);
  add("item-x", "item-a", "x.txt", ItemKind::file);
  // Matches the single byte written to x.txt, in place of the helper's 42.
  snapshot_.items.back().size = 1;
  // The keys are made by the index's own root context, so they have the form that the crawl
  // compares with; a key put together by hand could miss.
  identity(context.fileKey(folderStatus.st_dev, folderStatus.st_ino), "item-a", std::nullopt);
  identity(context.fileKey(status.st_dev, status.st_ino), "item-x", std::nullopt);
  ASSERT_TRUE(seed());

  // A rename within a file system keeps the inode, so y.txt still has the file key seeded for
  // item-x, although no row has its new name.
  std::filesystem::rename(root_ / "a" / "x.txt", root_ / "a" / "y.txt");
  IndexReconciler reconciler(*index_, clock_);
  IndexCrawler crawler(*index_, reconciler, clock_);
  crawler.runInitialCrawl(256);
  crawler.runVerificationCrawl(256);

  // Taken after both crawls have returned and held while the row is read.
  std::lock_guard guard(index_->lock());
  const auto renamed = index_->row(ItemID("item-x"));
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->name, "y.txt");
}

}  // namespace index_seeder_test
}  // namespace kestrova
