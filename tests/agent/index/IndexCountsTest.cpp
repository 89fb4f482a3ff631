// The index's stored totals (item_counts, kept by triggers) against the items table counted
// afresh: after every kind of write the index makes, after writes of every shape in seeded random
// order, for a file made before the totals existed, and after a writer killed mid-write. The
// status reads the totals, so it must answer what a full count of the served roots' rows would.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "IndexDiskTreeSupport.h"
#include "IndexMutationTestSupport.h"
#include "IndexTestSupport.h"
#include "agent/index/SQLiteItemIndexCounts.h"
#include "support/ChildWritingAtMost.h"

namespace kestrova {
namespace index_counts_test {

namespace fs = std::filesystem;
using indextest::configurationFor;
using indextest::IndexedTree;
using indextest::ScratchFolder;
using indextest::writeFile;

// The two numbers compared throughout, for one root or summed over several. The defaulted
// comparison lets whole maps of them be checked with one EXPECT_EQ.
struct Totals {
  std::int64_t items = 0;
  std::int64_t listedFolders = 0;
  friend bool operator==(const Totals&, const Totals&) = default;
};

// GoogleTest finds this by argument lookup and uses it to print the numbers when a comparison
// fails.
void PrintTo(const Totals& totals, std::ostream* out) {
  *out << "{items " << totals.items << ", listed folders " << totals.listedFolders << "}";
}

using TotalsByRoot = std::map<std::string, Totals>;

TotalsByRoot storedTotals(IndexDatabase& db) {
  TotalsByRoot stored;
  for (const auto& root : SQLiteItemIndexCounts::read(db)) {
    // A root whose rows are all gone keeps a row of zeros; a fresh count has no row for it.
    if (root.items != 0 || root.listedFolders != 0) stored[root.rootID] = {root.items, root.listedFolders};
  }
  return stored;
}

TotalsByRoot scannedTotals(IndexDatabase& db) {
  TotalsByRoot scanned;
  // The condition inside SUM is 0 or 1 for each row, so the sum counts the rows where it holds. A
  // row of kind 2 adds nothing to it even when its listed_at is set, and a root without rows gets
  // no group.
  db.query("SELECT root_id, COUNT(*), SUM(kind != 2 AND listed_at IS NOT NULL) FROM items GROUP BY root_id", {},
           [&](const IndexRow& row) {
             scanned[row.text(0)] = {row.integer(1), row.integer(2)};
             return true;
           });
  return scanned;
}

// Every root's stored totals equal its rows counted afresh, and the status (which reads the
// totals) equals the count of the served roots' rows alone.
void expectCountsMatchRows(SQLiteItemIndex& index) {
  TotalsByRoot scanned;
  {
    // Held over both reads so that the stored and the scanned totals describe the same state. The
    // block ends before status() is called, and only the scanned copy is used after it.
    std::lock_guard guard(index.lock());
    scanned = scannedTotals(index.writer());
    EXPECT_EQ(storedTotals(index.writer()), scanned);
  }
  Totals served;
  for (const auto& root : index.roots()) {
    const auto found = scanned.find(root.rootID.rawValue());
    // A served root without rows adds nothing to the expected sum. Roots that were scanned but are
    // not served are left out because the loop goes over roots() alone.
    if (found == scanned.end()) continue;
    served.items += found->second.items;
    served.listedFolders += found->second.listedFolders;
  }
  const V3IndexStatus status = index.status();
  EXPECT_EQ((Totals{status.itemCount, status.listedFolderCount}), served);
}

TEST(IndexCounts, StayExactThroughEveryWritePathOfTheIndex) {
  IndexedTree tree({"a/x.txt", "a/y.txt", "a/sub/z.txt", "a/sub/deeper/w.txt", "b/", "c/deep/er/f.txt", "k", "m/"});
  // Names the step in any failure, runs it, then checks the totals. The index is fetched from the
  // tree only after the change has run, which matters for the last step, where the tree is closed
  // and opened again. The steps build on each other's files, so their order counts.
  const auto step = [&](const char* name, const std::function<void()>& change) {
    SCOPED_TRACE(name);
    change();
    expectCountsMatchRows(tree.index());
  };
  // Looks the path up in the rows as they are now, with the empty path standing for the root. A
  // path that the index does not list throws from at(), so an item must be indexed before it is
  // asked for.
  const auto itemOf = [&](const std::string& path) { return ItemID(tree.rows().at(path).itemID); };

  step("first crawl", [&] { tree.crawler().runInitialCrawl(2); });
  step("disk changes reconciled: creations, a subtree deleted, a folder moved, a file become a folder", [&] {
    writeFile(tree.root() / "a/new.txt", "n");
    fs::remove_all(tree.root() / "a/sub");
    fs::rename(tree.root() / "c/deep", tree.root() / "b/deep");
    fs::remove(tree.root() / "k");
    indextest::makeTree(tree.root(), {"k/inside.txt"});
    // The folders named are the ones whose direct entries changed: the root for k, a for new.txt
    // and sub, and both b and c for the moved folder.
    tree.reconcile({"", "a", "b", "c"});
  });
  // No folder is named to the reconciler here, so the crawl has to find the change itself. The row
  // of m must stop counting as a listed folder but still count as an item.
  step("a folder become a file, found by a verification crawl", [&] {
    fs::remove_all(tree.root() / "m");
    writeFile(tree.root() / "m", "now a file");
    tree.crawler().runVerificationCrawl(2);
  });
  step("file-route creations (a folder counts as listed at once)", [&] {
    const ItemID a = itemOf("a");
    indextest::create(tree.index(), a, "made", V3ItemKind::folder);
    indextest::create(tree.index(), a, "made.txt");
    indextest::create(tree.index(), itemOf(""), "bundle", V3ItemKind::package);
  });
  step("file-route move, replacement and deletion of a folder with rows below", [&] {
    indextest::move(tree.index(), itemOf("a/made.txt"), itemOf("a"), itemOf("b"), "moved.txt");
    indextest::replace(tree.index(), itemOf("b/moved.txt"), itemOf("b"));
    // b/deep came here from c in the earlier reconciling step and still has er/f.txt below it, so
    // the totals must fall by the whole subtree and not by one row.
    indextest::remove(tree.index(), itemOf("b/deep"), itemOf("b"));
  });
  step("an unlisted folder listed on demand", [&] {
    indextest::makeTree(tree.root(), {"a/later/one.txt", "a/later/two/"});
    tree.reconcile({"a"});
    // Makes sure the folder has a row but no listing mark yet; otherwise listing it on demand
    // would not show the listed total rising for an existing row.
    ASSERT_FALSE(tree.rows().at("a/later").listedAt.has_value());
    tree.reconciler().listOnDemand(itemOf("a/later"));
    ASSERT_TRUE(tree.rows().at("a/later").listedAt.has_value());
  });
  step("journal retention and compaction", [&] {
    tree.index().applyRetention(SQLiteItemIndex::RetentionPolicy{1, 1 << 20, 1e9}, tree.clock().now());
    tree.index().compact(tree.index().highWater());
  });
  step("a failed write transaction", [&] {
    // The triggers have already lowered the totals when the exception is thrown, so the rollback
    // must restore them together with the rows. The exception must also come out of write().
    EXPECT_THROW(tree.index().write([&] {
      tree.index().writer().run("DELETE FROM items WHERE parent_rowid IS NOT NULL");
      throw std::runtime_error("undone");
    }),
                 std::runtime_error);
  });
  step("closed and opened again", [&] {
    tree.close();
    tree.open();
  });
}

// Kept holds two rows and Dropped three (its root, secret and secret.txt). After reopening with
// Kept alone, a status that summed the stored totals of both would say five instead of two.
TEST(IndexCounts, ARootNoLongerServedKeepsItsTotalsButLeavesTheStatus) {
  ScratchFolder folder;
  const auto database = folder / "index.sqlite";
  const auto kept = folder.folder("Kept");
  const auto dropped = folder.folder("Dropped");
  {
    SQLiteItemIndex index(configurationFor(database, {kept, dropped}));
    indextest::insertFile(index, index.roots()[0].rowID, "kept.txt");
    const auto secret = indextest::insertFolder(index, index.roots()[1].rowID, "secret", 1);
    indextest::insertFile(index, secret, "secret.txt");
    expectCountsMatchRows(index);
  }
  SQLiteItemIndex index(configurationFor(database, {kept}));
  expectCountsMatchRows(index);
  EXPECT_EQ(index.status().itemCount, 2);  // the root's own row and kept.txt
}

// Writes of every shape the triggers must follow, in seeded random order, on two roots: single
// and many-row inserts, deletes and updates of kind, listing and root, and rolled-back ones.
TEST(IndexCounts, FollowSeededRandomWritesOfEveryShape) {
  for (const unsigned seed : {1u, 2u, 3u, 4u, 5u, 6u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    ScratchFolder folder;
    SQLiteItemIndex index(configurationFor(folder / "index.sqlite", {folder.folder("One"), folder.folder("Two")}));
    // The generator's sequence is fixed by the C++ standard, so a seed named in a failure repeats
    // the same choices. The draws inside the braced value lists below are evaluated left to right,
    // which keeps their order fixed too.
    std::mt19937 generator(seed);
    // Gives 0 to below - 1, so pick(3) yields one of the kinds 0, 1 and 2. It must not be called
    // with 0, which is why pickRows tests for an empty candidate list first.
    const auto pick = [&](std::size_t below) { return static_cast<std::int64_t>(generator() % below); };
    const std::string rootIDs[] = {index.roots()[0].rootID.rawValue(), index.roots()[1].rootID.rawValue()};
    const auto anyRoot = [&] { return rootIDs[pick(2)]; };
    const auto maybeListed = [&] { return pick(2) == 0 ? IndexValue(nullptr) : IndexValue(1700000000 + pick(1000)); };
    // Up to `count` rows that satisfy `condition`, chosen by the seed.
    const auto pickRows = [&](IndexDatabase& db, const std::string& condition, const std::vector<IndexValue>& values,
                              std::int64_t count) {
      std::vector<std::int64_t> candidates;
      // Ordered by rowid so that the same seed picks the same rows on each run.
      db.query("SELECT rowid FROM items WHERE " + condition + " ORDER BY rowid", values, [&](const IndexRow& row) {
        candidates.push_back(row.integer(0));
        return true;
      });
      std::vector<std::int64_t> picked;
      // Draws without repeating a row and ends early when the candidates run out: asked for four
      // rows out of three, it returns three.
      for (; count > 0 && !candidates.empty(); --count) {
        const auto at = candidates.begin() + pick(candidates.size());
        picked.push_back(*at);
        candidates.erase(at);
      }
      return picked;
    };
    const auto eachPicked = [&](IndexDatabase& db, const std::string& condition, std::int64_t count,
                                const std::function<void(std::int64_t)>& change) {
      // The rows are all picked before the first change, so no change runs while the query that
      // chose them is still being read.
      for (const std::int64_t rowID : pickRows(db, condition, {}, count)) change(rowID);
    };
    // Lives outside the database, so a rolled-back insert does not give its number back and names
    // and item identifiers stay unique over all operations of a seed.
    int made = 0;
    const auto insertSome = [&](IndexDatabase& db) {
      for (std::int64_t count = 1 + pick(20); count > 0; --count) {
        const std::string name = "n" + std::to_string(made++);
        const std::string root = anyRoot();
        // The parent is a row of the same root that is not of kind 2. The kind changes below can
        // also hit the root rows, so there may be no such row; the new one then gets no parent.
        const auto parent = pickRows(db, "root_id = ? AND kind != 2", {root}, 1);
        db.run(
            "INSERT INTO items(item_id, root_id, parent_rowid, name, sort_key, kind, size, mtime, generation, seq, "
            "version_seq, listed_at) VALUES(?, ?, ?, ?, x'00', ?, 0, 0, 1, 0, 0, ?)",
            {"item-" + name, root, parent.empty() ? IndexValue(nullptr) : IndexValue(parent[0]), name, pick(3),
             maybeListed()});
      }
    };
    // Spares the rows without a parent from deletion and from changing root. The shapes that pass
    // "1" instead may pick those rows too.
    const std::string belowARoot = "parent_rowid IS NOT NULL";
    struct Shape {
      const char* name;
      std::function<void(IndexDatabase&)> write;
      bool rolledBack = false;
    };
    const Shape shapes[] = {
        {"inserts", insertSome},
        {"deletes", [&](IndexDatabase& db) {
           eachPicked(db, belowARoot, 1 + pick(5),
                      [&](std::int64_t rowID) { db.run("DELETE FROM items WHERE rowid = ?", {rowID}); });
         }},
        {"a subtree deleted", [&](IndexDatabase& db) {
           eachPicked(db, belowARoot, 1, [&](std::int64_t rowID) { index.deleteSubtree(rowID); });
         }},
        {"kinds changed", [&](IndexDatabase& db) {
           eachPicked(db, "1", 3, [&](std::int64_t rowID) {
             // The new kind may equal the old one, which must change nothing. A marked row going
             // from kind 0 to 2 lowers the listed folders by one and leaves the items as they
             // were.
             db.run("UPDATE items SET kind = ? WHERE rowid = ?", {pick(3), rowID});
           });
         }},
        {"listing marks set or cleared", [&](IndexDatabase& db) {
           eachPicked(db, "1", 4, [&](std::int64_t rowID) {
             db.run("UPDATE items SET listed_at = ? WHERE rowid = ?", {maybeListed(), rowID});
           });
         }},
        // Every listed folder stamped again, as a verification crawl does.
        {"listed folders relisted", [&](IndexDatabase& db) {
           // One statement updates many rows, each from one mark to another, so neither total may
           // move.
           db.run("UPDATE items SET listed_at = ? WHERE listed_at IS NOT NULL", {1800000000 + pick(1000)});
         }},
        {"root, kind and listing changed at once", [&](IndexDatabase& db) {
           eachPicked(db, belowARoot, 2, [&](std::int64_t rowID) {
             // A single update may have to correct two roots. A marked row of kind 0 that goes
             // from One to Two as kind 2 takes an item and a listed folder from One, and gives Two
             // only an item.
             db.run("UPDATE items SET root_id = ?, kind = ?, listed_at = ? WHERE rowid = ?",
                    {anyRoot(), pick(3), maybeListed(), rowID});
           });
         }},
        {"inserts and deletes rolled back", [&](IndexDatabase& db) {
           insertSome(db);
           db.run("DELETE FROM items WHERE parent_rowid IS NOT NULL");
         },
         true},
    };
    // Stops at the first mismatch, since the later operations would only repeat it. HasFailure()
    // looks at the whole test, so the seeds that follow run no operations either.
    for (int operation = 0; operation < 80 && !::testing::Test::HasFailure(); ++operation) {
      const Shape& shape = shapes[static_cast<std::size_t>(pick(std::size(shapes)))];
      SCOPED_TRACE("operation " + std::to_string(operation) + ": " + shape.name);
      try {
        index.write([&] {
          shape.write(index.writer());
          // Thrown inside write(), after the shape's statements have run, so that the transaction
          // is undone with the triggers' work in it.
          if (shape.rolledBack) throw std::runtime_error("rolled back");
        });
      } catch (const std::runtime_error&) {
        // The same exception type from a shape that was not meant to roll back counts as a
        // failure.
        EXPECT_TRUE(shape.rolledBack);
      }
      expectCountsMatchRows(index);
    }
  }
}

// A file of the schema before the totals (its table and triggers removed, rows written after
// that) gets them counted when the writer opens it, and they follow writes from then on.
TEST(IndexCounts, AFileWithoutTotalsIsCountedOnceWhenOpened) {
  ScratchFolder folder;
  const auto database = folder / "index.sqlite";
  const auto root = folder.folder("Root");
  {
    SQLiteItemIndex index(configurationFor(database, {root}));
    const auto listed = indextest::insertFolder(index, index.roots()[0].rowID, "listed", 1);
    indextest::insertFile(index, listed, "a.txt");
  }
  {
    SQLiteConnection older(database.string(), SQLiteConnection::readWrite);
    // The triggers go before the new row is inserted, so nothing counts that row as it is written.
    // It hangs below the single root and carries a listing mark.
    older.execute(
        "DROP TRIGGER item_counts_added; DROP TRIGGER item_counts_removed; DROP TRIGGER item_counts_changed;"
        "DROP TABLE item_counts;"
        "INSERT INTO items(item_id, root_id, parent_rowid, name, sort_key, kind, size, mtime, generation, seq, "
        "version_seq, listed_at) SELECT 'item-later', root_id, rowid, 'later', x'00', 0, 0, 0, 1, 0, 0, 5 FROM items "
        "WHERE parent_rowid IS NULL");
  }
  SQLiteItemIndex index(configurationFor(database, {root}));
  expectCountsMatchRows(index);
  // Four items: the root, listed, a.txt and later. Two listed folders: listed and later.
  EXPECT_EQ(index.status(), (V3IndexStatus{V3IndexState::crawling, 4, 2}));
  // Shows that opening also put the triggers back, not just the numbers: without them this folder
  // would be missing from the stored totals.
  indextest::insertFolder(index, index.roots()[0].rowID, "after", 1);
  expectCountsMatchRows(index);
}

// A writer killed wherever its writes stop (the log filling mid-transaction, or its pages being
// copied into the file) leaves totals that equal the rows the next open finds.
TEST(IndexCounts, AWriterKilledMidWriteLeavesTotalsEqualToTheRows) {
  ScratchFolder folder;
  const auto root = folder.folder("Root");
  int killed = 0;
  int withCommittedRows = 0;
  // The limits are 98304, 524288 and 2097152 bytes, so that the writer is stopped at different
  // points of its work.
  for (const rlim_t limit : {rlim_t{96} << 10, rlim_t{512} << 10, rlim_t{2} << 20}) {
    SCOPED_TRACE("writes stop at " + std::to_string(limit) + " bytes");
    const auto database = folder / ("index-" + std::to_string(limit) + ".sqlite");
    { SQLiteItemIndex made(configurationFor(database, {root})); }
    const int status = testing::waitStatusOfChildWritingAtMost(limit, [&] {
      SQLiteItemIndex index(configurationFor(database, {root}));
      std::mt19937 generator(static_cast<unsigned>(limit));
      for (int batch = 0; batch < 2000; ++batch) {
        index.write([&] {
          IndexDatabase& db = index.writer();
          // Adds 200 rows below the root, with the batch number keeping names and identifiers
          // unique. Even values of i are marked as listed, but those with i % 3 = 2 are of kind 2
          // and do not count: of 100 marked rows 34 drop out, so each batch first adds 66 listed
          // folders.
          db.run(
              "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200)\n"
              "INSERT INTO items(item_id, root_id, parent_rowid, name, sort_key, kind, size, mtime, generation, seq, "
              "version_seq, listed_at) SELECT 'item-' || ? || '-' || i, root_id, rowid, ? || '-' || i, "
              "randomblob(40), i % 3, 0, 0, 1, 0, 0, CASE WHEN i % 2 = 0 THEN 1 END FROM n, items "
              "WHERE parent_rowid IS NULL",
              {std::int64_t{batch}, std::int64_t{batch}});
          const auto residue = [&](unsigned modulus) { return static_cast<std::int64_t>(generator() % modulus); };
          db.run("UPDATE items SET listed_at = NULL WHERE rowid % 5 = ?", {residue(5)});
          // The root row has to survive, since each batch finds its parent by the missing
          // parent_rowid and would insert nothing without it.
          db.run("DELETE FROM items WHERE parent_rowid IS NOT NULL AND rowid % 7 = ?", {residue(7)});
        });
      }
      // Reached only if all 2000 batches fit under the limit; the child then exits normally, which
      // the parent reports as a failure.
      return 0;
    });
    if (WIFSIGNALED(status)) {
      // The system sends this signal to a process that writes past its file size limit, so another
      // signal would mean that the child died of something else.
      EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
      killed += 1;
    } else {
      ADD_FAILURE() << "the writer was not cut off: " << status;
    }
    SQLiteItemIndex index(configurationFor(database, {root}));
    // The root's own row is always counted, so more than one item means that at least one batch
    // was committed before the cut. This is asked of one limit only, as a low one may stop the
    // child before its first commit.
    if (index.status().itemCount > 1) withCommittedRows += 1;
    expectCountsMatchRows(index);
  }
  EXPECT_EQ(killed, 3);
  EXPECT_GE(withCommittedRows, 1) << "no writer was cut off after a commit";
}

}  // namespace index_counts_test
}  // namespace kestrova
