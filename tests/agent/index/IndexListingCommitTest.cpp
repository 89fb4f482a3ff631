/*
 * Checks how a reconcile call turns folder listings into committed rows, journal records and meta
 * values. Each test builds a real directory tree with its index, usually crawls it first so that
 * later differences count as changes, then alters the disk and reconciles the folders concerned.
 * Journal rows after a remembered high-water number show what was recorded. The cases cover a
 * failure between transactions, the folding of many changes into one folder record, silent first
 * listings, and meta values committed with the batch.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "IndexDiskTreeSupport.h"

namespace kestrova {
namespace index_listing_commit_test {

namespace fs = std::filesystem;
using indextest::IndexedTree;
using indextest::IndexedTreeOptions;
using indextest::writeFile;

// Whether another thread can take every lock a reconcile call uses, within a few seconds.
bool locksAreFree(IndexedTree& tree, const std::vector<std::string>& folderKeys) {
  // The attempt needs a thread of its own, because try_lock on a mutex the caller already owns
  // proves nothing: it is undefined for a plain mutex and succeeds for a recursive one. Each lock
  // is released before the next is tried, so the check imposes no lock order.
  auto attempt = std::async(std::launch::async, [&] {
    if (!tree.index().batchLock().try_lock()) return false;
    tree.index().batchLock().unlock();
    if (!tree.index().lock().try_lock()) return false;
    tree.index().lock().unlock();
    tree.index().folderLocks().acquire(folderKeys);
    tree.index().folderLocks().release(folderKeys);
    return true;
  });
  return attempt.wait_for(std::chrono::seconds(60)) == std::future_status::ready && attempt.get();
}

TEST(IndexListingCommit, AFailedSecondChunkKeepsTheFirstAndWritesNoMeta) {
  // One folder per transaction makes three chunks of a, b and c: a is committed, b fails, and c is
  // never reached.
  IndexedTree tree({"a/", "b/", "c/"}, IndexedTreeOptions{.maxFolderDiffsPerTransaction = 1});
  tree.crawler().runInitialCrawl(256);
  const std::int64_t highWater = tree.storedHighWater();
  for (const char* path : {"a/new.txt", "b/poison", "c/new.txt"}) writeFile(tree.root() / path, "x");
  {
    // The journal row of b/poison fails after its sequence number was taken.
    std::lock_guard guard(tree.index().lock());
    // The trigger looks the name up in items, where the new row is already visible inside the same
    // transaction. ABORT undoes only the failing statement and leaves the transaction open, so the
    // missing b/poison row below shows that the index rolled back the rest. Being TEMP, the
    // trigger exists only on the writer's connection.
    tree.index().writer().execute(
        "CREATE TEMP TRIGGER poison BEFORE INSERT ON journal "
        "WHEN (SELECT name FROM items WHERE item_id = NEW.item_id) = 'poison' "
        "BEGIN SELECT RAISE(ABORT, 'injected failure'); END");
  }

  EXPECT_THROW(tree.reconcile({"a", "b", "c"}, {{"fsevents_last_id.test", "42"}}), IndexDatabaseError);

  const auto rows = tree.rows();
  EXPECT_TRUE(rows.contains("a/new.txt"));
  EXPECT_FALSE(rows.contains("b/poison"));
  EXPECT_FALSE(rows.contains("c/new.txt"));
  ASSERT_EQ(tree.journalAfter(highWater).size(), 1u);
  EXPECT_EQ(tree.journalAfter(highWater)[0].itemID, rows.at("a/new.txt").itemID);
  // The meta pair goes with the last chunk, which never ran. Had it been stored earlier, it would
  // claim progress past changes that were not recorded.
  EXPECT_EQ(tree.meta("fsevents_last_id.test"), std::nullopt);
  // The number taken for b/poison must be given back both in the index and in the database: only
  // a/new.txt used one, hence the mark plus 1.
  EXPECT_EQ(tree.index().highWater(), tree.storedHighWater());
  EXPECT_EQ(tree.storedHighWater(), highWater + 1);
  EXPECT_TRUE(locksAreFree(tree, {rows.at("a").itemID, rows.at("b").itemID, rows.at("c").itemID}));
}

TEST(IndexListingCommit, BusyFoldersFoldIntoOneRecordExceptForMoves) {
  struct Case {
    const char* name;
    int files;    // in folder a before the change
    int changed;  // files the change creates, moves or deletes
    std::function<void(IndexedTree&, int)> change;
    int records;  // journal rows written
    V3ChangeOp op;
    IndexBatchReport counts;  // created, updated, moved, deleted, recordsWritten, foldedFolders
  };
  const auto create = [](IndexedTree& tree, int count) {
    for (int at = 0; at < count; ++at) writeFile(tree.root() / ("a/n" + std::to_string(at)), "");
  };
  // The limit lies between 256 and 257 changes in one folder. Folding reduces the records, not the
  // counts: 257 creations give one record but still report 257 created. Moves keep a record each,
  // even at 300.
  const Case cases[] = {
      {"256 creations stay individual", 0, 256, create, 256, V3ChangeOp::created,
       {.recordsWritten = 256, .created = 256}},
      {"257 creations fold", 0, 257, create, 1, V3ChangeOp::folderChanged,
       {.recordsWritten = 1, .foldedFolders = 1, .created = 257}},
      {"300 moves never fold", 300, 300,
       [](IndexedTree& tree, int count) {
         for (int at = 0; at < count; ++at) {
           fs::rename(tree.root() / ("a/f" + std::to_string(at)), tree.root() / ("b/f" + std::to_string(at)));
         }
       },
       300, V3ChangeOp::moved, {.recordsWritten = 300, .moved = 300}},
      {"300 deletions fold", 300, 300,
       [](IndexedTree& tree, int count) {
         for (int at = 0; at < count; ++at) fs::remove(tree.root() / ("a/f" + std::to_string(at)));
       },
       1, V3ChangeOp::folderChanged, {.recordsWritten = 1, .foldedFolders = 1, .deleted = 300}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> paths{"a/", "b/"};
    for (int at = 0; at < c.files; ++at) paths.push_back("a/f" + std::to_string(at));
    IndexedTree tree(paths);
    tree.crawler().runInitialCrawl(256);
    const std::int64_t highWater = tree.storedHighWater();
    c.change(tree, c.changed);

    // Both folders are reconciled in one call, since a move from a to b shows as a removal in one
    // listing and an arrival in the other.
    IndexBatchReport report = tree.reconcile({"a", "b"});
    // Cleared because the table states only the effects of the changes, and its unnamed fields
    // compare as their defaults.
    report.foldersListed = 0;
    report.transactions = 0;
    EXPECT_EQ(report, c.counts) << report.description();

    const auto journal = tree.journalAfter(highWater);
    ASSERT_EQ(journal.size(), static_cast<std::size_t>(c.records));
    EXPECT_EQ(journal.back().op, c.op);
    if (c.op == V3ChangeOp::folderChanged) {
      const auto rows = tree.rows();
      EXPECT_EQ(journal[0].itemID, rows.at("a").itemID);
      EXPECT_EQ(rows.at("a").versionSeq, journal[0].seq);
      // Every folded child carries the folder record's number.
      for (const auto& [path, row] : rows) {
        // After the 257 creations this checks every new file; after the 300 deletions no child is
        // left, and only the folder's own checks above apply.
        if (path.starts_with("a/")) {
          EXPECT_EQ(row.seq, journal[0].seq) << path;
        }
      }
    }
  }
}

TEST(IndexListingCommit, FirstListingsInsertWithoutRecords) {
  IndexedTree tree({"a/"}, IndexedTreeOptions{.reconciler = {.disk = {.packageSuffixes = {".bundle"}}}});
  tree.crawler().runInitialCrawl(256);
  indextest::makeTree(tree.root(), {"a/new/x.txt", "a/new/y.txt", "a/new/Pics.bundle/", "a/new/sub/"});
  // Moves the clock past the time of the initial crawl, so that listedAt below can only match if
  // the later crawl step set it.
  tree.clock().advance(std::chrono::seconds(60));
  tree.reconcile({"a"});  // a was listed before: one created record for "new"
  const std::int64_t highWater = tree.storedHighWater();
  ASSERT_EQ(tree.journalAfter(0).size(), 1u);

  // The reconcile of a stored the new folder itself but did not list its contents. That is left to
  // this step, which lists one folder.
  ASSERT_EQ(tree.crawler().runCrawlStep(1), 1);  // lists a/new for the first time
  EXPECT_TRUE(tree.journalAfter(highWater).empty());
  const auto rows = tree.rows();
  const std::int64_t now = dates::wholeSecondsSince1970(tree.clock().now());
  EXPECT_EQ(rows.at("a/new").listedAt, now);
  EXPECT_EQ(rows.at("a/new").versionSeq, highWater);
  for (const char* path : {"a/new/x.txt", "a/new/y.txt", "a/new/Pics.bundle", "a/new/sub"}) {
    const auto& row = rows.at(path);
    EXPECT_EQ(row.generation, 1) << path;
    // A silent insert takes no new number: the rows carry the current high-water mark, which the
    // created record of the new folder had reached.
    EXPECT_EQ(row.seq, highWater) << path;
    EXPECT_EQ(row.versionSeq, highWater) << path;
  }
  EXPECT_EQ(rows.at("a/new/Pics.bundle").kind, V3ItemKind::package);
  EXPECT_EQ(rows.at("a/new/Pics.bundle").listedAt, now);  // packages are never crawled
  EXPECT_EQ(rows.at("a/new/sub").listedAt, std::nullopt);

  // A forced first listing of a listed folder also inserts silently.
  writeFile(tree.root() / "a/quiet.txt", "q");
  tree.reconciler().reconcileFolder(ItemID(rows.at("a").itemID), true);
  EXPECT_TRUE(tree.rows().contains("a/quiet.txt"));
  EXPECT_TRUE(tree.journalAfter(highWater).empty());
}

TEST(IndexListingCommit, MetaPairsAndTheVerificationFlagRideWithTheBatch) {
  IndexedTree tree;
  // A batch without folders, meta pairs or flag opens no transaction at all; either a meta pair or
  // the flag alone is enough to need one, as the next two calls show.
  IndexBatchReport empty = tree.reconcile({});
  EXPECT_EQ(empty.transactions, 0);

  const IndexBatchReport withMeta = tree.reconcile({}, {{"fsevents_last_id.v", "7"}});
  EXPECT_EQ(withMeta.transactions, 1);
  EXPECT_EQ(withMeta.foldersListed, 0);
  EXPECT_EQ(tree.meta("fsevents_last_id.v"), "7");

  EXPECT_EQ(tree.meta("verification_needed"), std::nullopt);
  const IndexBatchReport flagged = tree.reconcile({}, {}, IndexBatchReport{.verificationNeeded = true});
  EXPECT_EQ(flagged.transactions, 1);
  EXPECT_EQ(tree.meta("verification_needed"), "1");

  // With listings the pairs go with the last chunk.
  writeFile(tree.root() / "x.txt", "x");
  // The empty key names the root folder itself. One folder makes one chunk, so the count of 1
  // shows that the meta pair shares the listing's transaction instead of getting a second one.
  const IndexBatchReport listed = tree.reconcile({""}, {{"fsevents_last_id.v", "8"}});
  EXPECT_EQ(listed.foldersListed, 1);
  EXPECT_EQ(listed.transactions, 1);
  EXPECT_EQ(tree.meta("fsevents_last_id.v"), "8");
}

}  // namespace index_listing_commit_test
}  // namespace kestrova
