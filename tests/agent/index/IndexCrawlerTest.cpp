#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <chrono>
#include <fstream>
#include <map>
#include <set>

#include "IndexDiskTreeSupport.h"
#include "agent/index/IndexWorkStopped.h"
#include "platform/files/RootDirectories.h"
#include "support/DeepFolderChain.h"

namespace kestrova {
namespace index_crawler_test {

namespace fs = std::filesystem;
using indextest::IndexedTree;
using indextest::withoutFileSystemPrivileges;
using indextest::writeFile;

// Three levels of three folders, two files in each folder.
std::vector<std::string> generatedTree() {
  std::vector<std::string> paths;
  std::vector<std::string> level{""};
  for (int depth = 0; depth < 3; ++depth) {
    std::vector<std::string> next;
    for (const auto& parent : level) {
      for (int at = 0; at < 3; ++at) {
        const std::string folder = parent + "d" + std::to_string(at) + "/";
        paths.push_back(folder);
        paths.push_back(folder + "one.txt");
        paths.push_back(folder + "two.dat");
        next.push_back(folder);
      }
    }
    level = std::move(next);
  }
  return paths;
}

std::set<std::string> pathsOnDisk(const fs::path& root) {
  std::set<std::string> paths{""};
  for (const auto& entry : fs::recursive_directory_iterator(root)) paths.insert(fs::relative(entry.path(), root));
  return paths;
}

TEST(IndexCrawler, CrawlsAGeneratedTreeToDoneWithoutRecords) {
  IndexedTree tree(generatedTree(), {.rowsPerInitialCrawlStep = 0});  // steps of exactly maxFolders
  EXPECT_EQ(tree.crawler().runCrawlStep(0), 1);  // below 1 means one folder a step
  int crawled = 1;
  while (const int step = tree.crawler().runCrawlStep(5)) {
    EXPECT_LE(step, 5);
    crawled += step;
  }
  EXPECT_EQ(crawled, 40);  // the root and 39 folders

  const auto rows = tree.rows();
  std::set<std::string> indexed;
  for (const auto& [path, row] : rows) {
    indexed.insert(path);
    if (row.kind == V3ItemKind::folder) {
      EXPECT_TRUE(row.listedAt.has_value()) << path;
    }
  }
  EXPECT_EQ(indexed, pathsOnDisk(tree.root()));
  EXPECT_TRUE(tree.journalAfter(0).empty());
  EXPECT_EQ(tree.meta("crawl_state"), "done");

  EXPECT_EQ(tree.crawler().runCrawlStep(256), 0);
  EXPECT_EQ(tree.storedHighWater(), 0);
}

TEST(IndexCrawler, InitialCrawlStepsAreSizedInRowsUntilDone) {
  std::vector<std::string> paths;
  for (int at = 0; at < 30; ++at) paths.push_back("f" + std::to_string(100 + at) + "/x.txt");
  IndexedTree tree(paths, {.maxFolderDiffsPerTransaction = 10, .rowsPerInitialCrawlStep = 40});
  IndexDatabase& writer = tree.index().writer();

  EXPECT_EQ(tree.crawler().runCrawlStep(1), 1);  // no estimate yet: the root, adding 30 folder rows
  EXPECT_TRUE(writer.bulkLoad());
  EXPECT_EQ(tree.crawler().runCrawlStep(1), 1);  // 40 rows / 30 a folder: still one folder
  EXPECT_EQ(tree.crawler().runCrawlStep(1), 10);  // 40 rows / 1 a folder, capped at one transaction
  EXPECT_EQ(tree.crawler().runCrawlStep(1), 10);
  EXPECT_EQ(tree.crawler().runCrawlStep(1), 9);
  EXPECT_EQ(tree.crawler().runCrawlStep(1), 0);
  EXPECT_EQ(tree.meta("crawl_state"), "done");
  EXPECT_FALSE(writer.bulkLoad());
  EXPECT_EQ(tree.rows().size(), 61u);

  // Once the crawl is done, new unlisted folders go maxFolders at a time again.
  fs::create_directories(tree.root() / "f100/new1");
  fs::create_directories(tree.root() / "f100/new2");
  tree.reconcile({"f100"});
  EXPECT_EQ(tree.crawler().runCrawlStep(1), 1);
  EXPECT_FALSE(writer.bulkLoad());
}

// A synced crawl that dies part-way (here: the process ends in the middle of a step, after earlier
// steps committed, with the write-ahead log not yet folded into the file) goes on from the folders
// still unlisted when the index is opened again, and ends with every entry indexed exactly once.
// (The unsynced first crawl of a new index starts over instead: see the tests below.)
TEST(IndexCrawler, ACrawlCutOffByACrashResumesFromItsRecordedProgress) {
  std::vector<std::string> paths = generatedTree();
  paths.push_back(std::string("d2/d2/d2/bad-\xff-name"));
  IndexedTree tree(paths, {.rowsPerInitialCrawlStep = 0, .firstCrawlWrites = IndexCrawler::FirstCrawlWrites::synced});
  const auto crashed = tree.root() / "d2/d2/d2/bad-\xff-name";
  ASSERT_TRUE(fs::exists(crashed));

  // No connection may cross the fork: SQLite keeps per-process lock state.
  tree.close();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The listing of the folder holding the unencodable name ends the process on the spot.
    IndexReconcilerOptions options;
    options.disk.log = [](const std::string&) { ::_exit(0); };
    SQLiteItemIndex index(tree.configuration(), tree.clock());
    IndexReconciler reconciler(index, tree.clock(), std::move(options));
    IndexCrawler crawler(index, reconciler, tree.clock(), 0, IndexCrawler::FirstCrawlWrites::synced);
    crawler.runInitialCrawl(4);
    ::_exit(3);  // the crawl never got as far as that folder
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  ASSERT_TRUE(fs::exists(tree.configuration().databaseURL.string() + "-wal"));  // left unfolded
  tree.open();

  const auto partial = tree.rows();
  EXPECT_GT(partial.size(), 13u);  // more than the first levels
  EXPECT_FALSE(partial.contains("d2/d2/d2/one.txt"));
  EXPECT_EQ(tree.meta("crawl_state"), "crawling");

  tree.crawler().runInitialCrawl(4);
  std::set<std::string> indexed;
  for (const auto& [path, row] : tree.rows()) EXPECT_TRUE(indexed.insert(path).second) << path;
  std::set<std::string> expected = pathsOnDisk(tree.root());
  expected.erase(fs::relative(crashed, tree.root()));  // an unencodable name is never indexed
  EXPECT_EQ(indexed, expected);
  EXPECT_TRUE(tree.journalAfter(0).empty());
  EXPECT_EQ(tree.meta("crawl_state"), "done");
}

std::int64_t pragmaValue(SQLiteItemIndex& index, const std::string& pragma) {
  std::lock_guard guard(index.lock());
  return index.writer().first("PRAGMA " + pragma, {}, [](const IndexRow& row) { return row.integer(0); }).value();
}

// The child process of a crash test is killed with SIGKILL at one point of the first crawl of a
// new index: after `stepsBefore` steps, or while a step lists the folder holding an unencodable
// name (`inListing`). Whatever it left, the index opened again is either what the child completed
// or an empty index whose crawl starts over; never a half-built one.
TEST(IndexCrawler, AFirstCrawlKilledAtAnyPointReopensToACompleteIndex) {
  struct Case {
    const char* point;
    int stepsBefore;  // -1: the whole crawl
    bool inListing;
    bool discarded;  // the reopened index is a new one
  };
  const Case cases[] = {
      {"opened, nothing crawled", 0, false, false},
      {"after the first step", 1, false, true},
      {"half way", 5, false, true},
      {"inside a step, between listing and commit", -1, true, true},
      {"every folder listed, not yet done", 10, false, true},
      {"done", -1, false, false},
  };
  std::vector<std::string> paths = generatedTree();
  paths.push_back(std::string("d2/d2/d2/bad-\xff-name"));

  for (const auto& c : cases) {
    SCOPED_TRACE(c.point);
    IndexedTree tree(paths, {.rowsPerInitialCrawlStep = 0});
    const auto epochFile = tree.root().parent_path() / "child-epoch";
    tree.close();  // no connection may cross the fork: SQLite keeps per-process lock state
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      IndexReconcilerOptions options;
      if (c.inListing) options.disk.log = [](const std::string&) { ::raise(SIGKILL); };
      SQLiteItemIndex index(tree.configuration(), tree.clock());
      writeFile(epochFile, index.epoch());
      IndexReconciler reconciler(index, tree.clock(), std::move(options));
      IndexCrawler crawler(index, reconciler, tree.clock(), 0);
      if (c.stepsBefore < 0) {
        crawler.runInitialCrawl(4);
      } else {
        for (int step = 0; step < c.stepsBefore; ++step) crawler.runCrawlStep(4);
      }
      ::raise(SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    std::string childEpoch;
    std::getline(std::ifstream(epochFile), childEpoch);
    tree.open();

    EXPECT_EQ(tree.index().epoch() != childEpoch, c.discarded);
    EXPECT_EQ(tree.meta(std::string(IndexDatabase::firstCrawlMarker)), std::nullopt);
    if (c.discarded) {
      EXPECT_EQ(tree.rows().size(), 1u);  // the root, unlisted
      EXPECT_EQ(tree.meta("crawl_state"), "crawling");
    }

    tree.crawler().runInitialCrawl(4);
    std::set<std::string> indexed;
    for (const auto& [path, row] : tree.rows()) {
      EXPECT_TRUE(indexed.insert(path).second) << path;
      if (row.kind == V3ItemKind::folder) {
        EXPECT_TRUE(row.listedAt.has_value()) << path;
      }
    }
    std::set<std::string> expected = pathsOnDisk(tree.root());
    expected.erase("d2/d2/d2/bad-\xff-name");
    EXPECT_EQ(indexed, expected);
    EXPECT_TRUE(tree.journalAfter(0).empty());
    EXPECT_EQ(tree.meta("crawl_state"), "done");
    EXPECT_EQ(pragmaValue(tree.index(), "synchronous"), 1);  // NORMAL
  }
}

// Every row of an index with item IDs (and the epoch) replaced by the other index's, keyed by
// rowid, and every journal row with its record.
struct IndexContents {
  std::map<std::int64_t, std::vector<std::string>> rows;
  std::vector<std::vector<std::string>> journal;
  std::map<std::string, std::string> meta;
  friend bool operator==(const IndexContents&, const IndexContents&) = default;
};

std::string columnText(const IndexRow& row, int column) {
  if (row.isNull(column)) return "NULL";
  const Bytes blob = row.blob(column);
  return std::string(blob.begin(), blob.end());
}

std::string replacedIDs(std::string text, const std::map<std::string, std::string>& replacements) {
  for (const auto& [from, to] : replacements) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
    }
  }
  return text;
}

IndexContents contentsOf(SQLiteItemIndex& index, const std::map<std::string, std::string>& replacements) {
  IndexContents contents;
  std::lock_guard guard(index.lock());
  IndexDatabase& db = index.writer();
  db.query("SELECT * FROM items", {}, [&](const IndexRow& row) {
    auto& columns = contents.rows[row.integer(0)];
    for (int column = 1; column < row.columnCount(); ++column) {
      columns.push_back(replacedIDs(columnText(row, column), replacements));
    }
    return true;
  });
  db.query("SELECT * FROM journal ORDER BY seq", {}, [&](const IndexRow& row) {
    auto& columns = contents.journal.emplace_back();
    for (int column = 0; column < row.columnCount(); ++column) {
      columns.push_back(replacedIDs(columnText(row, column), replacements));
    }
    return true;
  });
  db.query("SELECT key, value FROM meta WHERE key NOT IN ('epoch', 'cursor_key')", {}, [&](const IndexRow& row) {
    contents.meta[row.text(0)] = row.text(1);
    return true;
  });
  return contents;
}

// The unsynced first crawl and the ordinary one, run side by side over one tree that changes while
// they crawl, leave the same rows, journal and meta, apart from the random item IDs and epoch.
TEST(IndexCrawler, TheUnsyncedFirstCrawlWritesWhatTheOrdinaryOneWrites) {
  std::vector<std::string> paths = generatedTree();
  for (int at = 0; at < 300; ++at) paths.push_back("d0/d1/many/f" + std::to_string(at));
  IndexedTree unsynced(paths, {.rowsPerInitialCrawlStep = 40});
  indextest::ScratchFolder otherFolder;
  SQLiteItemIndex::Configuration configuration = unsynced.configuration();
  configuration.databaseURL = otherFolder.path() / "index.sqlite";
  SQLiteItemIndex plain(std::move(configuration), unsynced.clock());
  IndexReconciler plainReconciler(plain, unsynced.clock());
  IndexCrawler plainCrawler(plain, plainReconciler, unsynced.clock(), 40, IndexCrawler::FirstCrawlWrites::synced);

  std::map<std::string, std::string> replacements;  // the unsynced index's IDs -> the plain one's
  const auto learnIDs = [&] {
    replacements[unsynced.index().epoch()] = plain.epoch();
    std::map<std::int64_t, std::string> plainIDs;
    for (const auto& [rowID, columns] : contentsOf(plain, {}).rows) plainIDs[rowID] = columns[0];
    for (const auto& [rowID, columns] : contentsOf(unsynced.index(), {}).rows) {
      if (plainIDs.contains(rowID)) replacements[columns[0]] = plainIDs[rowID];
    }
  };
  const auto step = [&] {
    const int listed = unsynced.crawler().runCrawlStep(3);
    EXPECT_EQ(plainCrawler.runCrawlStep(3), listed);
    unsynced.clock().advance(std::chrono::seconds(7));
    return listed;
  };

  ASSERT_GT(step(), 0);
  ASSERT_GT(step(), 0);
  EXPECT_EQ(pragmaValue(unsynced.index(), "synchronous"), 0);  // OFF
  EXPECT_EQ(pragmaValue(plain, "synchronous"), 1);
  EXPECT_EQ(unsynced.meta(std::string(IndexDatabase::firstCrawlMarker)), "running");

  // Changes to folders listed already are journalled, alike in both.
  learnIDs();
  writeFile(unsynced.root() / "d0/new.txt", "new");
  fs::remove(unsynced.root() / "d1/one.txt");
  fs::rename(unsynced.root() / "d2/two.dat", unsynced.root() / "d0/moved.dat");
  const std::vector<IndexFolderPath> changed{IndexedTree::folder("d0"), IndexedTree::folder("d1"),
                                             IndexedTree::folder("d2")};
  unsynced.reconciler().reconcile(changed, {}, {});
  plainReconciler.reconcile(changed, {}, {});
  while (step() > 0) {
  }

  learnIDs();
  const IndexContents unsyncedContents = contentsOf(unsynced.index(), replacements);
  EXPECT_EQ(unsyncedContents.journal.size(), 3u);  // created, deleted, moved
  EXPECT_EQ(unsyncedContents.rows.size(), pathsOnDisk(unsynced.root()).size());
  EXPECT_TRUE(unsyncedContents == contentsOf(plain, {}));
  for (SQLiteItemIndex* index : {&unsynced.index(), &plain}) {
    EXPECT_EQ(pragmaValue(*index, "synchronous"), 1);
    EXPECT_EQ(pragmaValue(*index, "page_size"), IndexDatabase::pageSize);
  }
  EXPECT_EQ(unsynced.meta(std::string(IndexDatabase::firstCrawlMarker)), std::nullopt);
}

// Folders are opened relative to the folder above once their path no longer fits in PATH_MAX, so a
// deep tree is indexed to its bottom instead of ending in folders settled as empty.
TEST(IndexCrawler, IndexesFoldersWhosePathExceedsPathMax) {
  IndexedTree tree({"top.txt"});
  testing::DeepFolderChain chain(tree.root(), 25);
  chain.writeFileAtBottom("deep.txt", "deep");
  chain.makeFolderAtBottom("deeper");

  tree.crawler().runInitialCrawl(4);
  const auto rows = tree.rows();
  const std::string bottom = chain.relativePath();
  EXPECT_TRUE(rows.contains(bottom + "/deep.txt"));
  ASSERT_TRUE(rows.contains(bottom + "/deeper"));
  EXPECT_TRUE(rows.at(bottom + "/deeper").listedAt.has_value());
  EXPECT_EQ(rows.size(), 2u + chain.components().size() + 2u);  // root, top.txt, the chain, its two entries

  // The verification crawl reads the same depth and so finds nothing to change.
  EXPECT_EQ(tree.crawler().runVerificationCrawl(8).recordsWritten, 0);
  EXPECT_TRUE(tree.journalAfter(0).empty());
}

TEST(IndexCrawler, VerificationRelistsEveryFolderAndRecordsOnlyChanges) {
  IndexedTree tree(generatedTree());
  tree.crawler().runInitialCrawl(256);
  tree.clock().advance(std::chrono::hours(1));

  const IndexBatchReport unchanged = tree.crawler().runVerificationCrawl(7);
  EXPECT_EQ(unchanged.foldersListed, 40);
  EXPECT_EQ(unchanged.recordsWritten, 0);
  EXPECT_EQ(unchanged.transactions, 6);  // one per page of seven folders
  EXPECT_TRUE(tree.journalAfter(0).empty());
  EXPECT_EQ(tree.meta("verification_needed"), "0");
  EXPECT_EQ(tree.meta("verification_last_at"), std::to_string(dates::wholeSecondsSince1970(tree.clock().now())));

  // Whatever the file events missed is found.
  fs::remove(tree.root() / "d1/d2/one.txt");
  writeFile(tree.root() / "d2/d0/d1/three.txt", "3");
  const IndexBatchReport repaired = tree.crawler().runVerificationCrawl(256);
  EXPECT_EQ(repaired.deleted, 1);
  EXPECT_EQ(repaired.created, 1);
  EXPECT_EQ(tree.journalAfter(0).size(), 2u);
}

// A folder the crawl cannot list stays unlisted (what rows it has are not its content) and owed to
// the reconciler; the crawl moves on without it and ends, and once it can be read the owed
// folders' listing brings it in, and the crawl its folders.
TEST(IndexCrawler, LeavesFoldersItCannotListToTheReconciler) {
  IndexedTree tree({"open/x.txt", "locked/inner/secret.txt"});
  ASSERT_EQ(tree.crawler().runCrawlStep(1), 1);  // the root, listing both folders
  fs::permissions(tree.root() / "locked", fs::perms::none);
  const int settled = withoutFileSystemPrivileges([&] { return tree.crawler().runCrawlStep(256); });
  EXPECT_EQ(settled, 2);
  EXPECT_EQ(tree.rows().at("locked").listedAt, std::nullopt);
  EXPECT_TRUE(tree.reconciler().owesListing(IndexFolderPath{0, {"locked"}}));
  EXPECT_EQ(withoutFileSystemPrivileges([&] { return tree.crawler().runCrawlStep(1); }), 0)
      << "a step took the folder it could not list again";
  EXPECT_EQ(tree.meta("crawl_state"), "done");

  fs::permissions(tree.root() / "locked", fs::perms(0755));
  EXPECT_EQ(tree.reconciler().reconcileOwed().foldersListed, 1);
  EXPECT_EQ(tree.reconciler().owedListings(), 0u);
  tree.crawler().runInitialCrawl(256);
  const auto rows = tree.rows();
  EXPECT_TRUE(rows.at("locked").listedAt.has_value());
  EXPECT_TRUE(rows.contains("locked/inner/secret.txt"));

  // A root that cannot be listed stays unlisted, is never counted, and the crawl still ends.
  IndexedTree gone({"x.txt"});
  fs::remove_all(gone.root());
  EXPECT_EQ(gone.crawler().runCrawlStep(256), 0);
  EXPECT_EQ(gone.meta("crawl_state"), "done");
  EXPECT_EQ(gone.rows().at("").listedAt, std::nullopt);
}

// A served folder the index cannot reach leaves it a mark and the verification owed, however
// often a listing or a crawl fails to reach it; once it is back, as the same folder, a verification
// brings in what changed there meanwhile. A subfolder that cannot be read marks nothing.
TEST(IndexCrawler, AServedFolderAwayKeepsItsVerificationOwedUntilACrawlReachesIt) {
  struct Way {
    const char* name;
    bool held;  // held open as the agent holds its roots: its path then refuses (ESTALE)
    bool moved;  // moved away, else made unreadable where it is
  };
  const Way ways[] = {{"MovedAway", false, true}, {"MovedAwayWhileHeld", true, true}, {"Unreadable", false, false}};
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    IndexedTree tree({"a/x.txt", "b/y.txt"});
    const fs::path aside = tree.root().string() + ".away";
    if (way.held) RootDirectories::shared().hold({tree.root().string()});
    tree.crawler().runInitialCrawl(256);
    tree.crawler().runVerificationCrawl(256);
    const auto verifiedAt = tree.meta("verification_last_at");
    const auto rowsBefore = tree.rows();

    const fs::path there = way.moved ? aside : tree.root();
    if (way.moved) fs::rename(tree.root(), aside);
    writeFile(there / "a" / "new.txt", "made while away");
    if (!way.moved) fs::permissions(tree.root(), fs::perms::none);
    const auto unprivileged = [&](auto work) { return way.moved ? work() : withoutFileSystemPrivileges(work); };

    const IndexBatchReport listed = unprivileged([&] { return tree.reconcile({"", "a"}); });
    EXPECT_TRUE(listed.verificationNeeded);
    EXPECT_EQ(tree.rows().size(), rowsBefore.size());
    EXPECT_EQ(tree.reconciler().verificationMarks().marked(), std::vector<int>{0});
    EXPECT_EQ(tree.meta("verification_needed"), "1");

    const IndexBatchReport failed = unprivileged([&] { return tree.crawler().runVerificationCrawl(256); });
    EXPECT_TRUE(failed.verificationNeeded);
    EXPECT_EQ(tree.meta("verification_needed"), "1") << "a crawl that reached nothing took the mark back";
    EXPECT_EQ(tree.meta("verification_last_at"), verifiedAt);
    EXPECT_TRUE(tree.crawler().verificationDue(tree.clock().now(), 86400));

    if (way.moved) fs::rename(aside, tree.root());
    fs::permissions(tree.root(), fs::perms(0755));
    if (way.held) RootDirectories::shared().hold({tree.root().string()});  // as the agent's next look does
    const IndexBatchReport verified = tree.crawler().runVerificationCrawl(256);
    EXPECT_FALSE(verified.verificationNeeded);
    EXPECT_EQ(verified.created, 1);
    EXPECT_TRUE(tree.rows().contains("a/new.txt"));
    EXPECT_EQ(tree.meta("verification_needed"), "0");
    if (way.held) RootDirectories::shared().hold({});
  }

  IndexedTree tree({"open/x.txt", "locked/secret.txt"});
  tree.crawler().runInitialCrawl(256);
  fs::permissions(tree.root() / "locked", fs::perms::none);
  const IndexBatchReport report = withoutFileSystemPrivileges([&] { return tree.crawler().runVerificationCrawl(256); });
  EXPECT_FALSE(report.verificationNeeded);
  EXPECT_TRUE(tree.reconciler().verificationMarks().marked().empty());
  EXPECT_EQ(tree.meta("verification_needed"), "0");
}

// A stop heard while a step lists its folders ends the step before anything of it is committed:
// its folders stay unlisted, later calls refuse at once, and a crawler made afterwards finishes.
TEST(IndexCrawler, AStopMidStepCommitsNothingOfThatStepAndTheNextCrawlFinishes) {
  IndexedTree* running = nullptr;
  IndexReconcilerOptions reconciler;
  // A name that cannot travel in JSON is logged while its folder is listed: the stop comes then.
  reconciler.disk.log = [&running](const std::string&) {
    if (running) running->crawler().requestStop();
  };
  IndexedTree tree(generatedTree(), {.reconciler = reconciler, .rowsPerInitialCrawlStep = 0});
  running = &tree;
  std::ofstream(tree.root() / "d1" / "d0" / "bad\xff.txt") << "x";

  EXPECT_EQ(tree.crawler().runCrawlStep(256), 1);  // the root
  EXPECT_EQ(tree.crawler().runCrawlStep(256), 3);  // the first level
  EXPECT_THROW(tree.crawler().runCrawlStep(256), IndexWorkStopped);  // the second level hears it
  auto rows = tree.rows();
  for (const auto* folder : {"d0/d0", "d1/d0", "d2/d2"}) {
    EXPECT_FALSE(rows.at(folder).listedAt.has_value()) << folder;
    EXPECT_FALSE(rows.contains(std::string(folder) + "/one.txt")) << folder;
  }
  EXPECT_NE(tree.meta("crawl_state"), "done");
  EXPECT_THROW(tree.crawler().runCrawlStep(256), IndexWorkStopped);
  EXPECT_THROW(tree.crawler().runVerificationCrawl(256), IndexWorkStopped);

  running = nullptr;
  tree.close();
  tree.open();
  tree.crawler().runInitialCrawl(256);
  std::set<std::string> indexed;
  for (const auto& [path, row] : tree.rows()) indexed.insert(path);
  auto expected = pathsOnDisk(tree.root());
  expected.erase("d1/d0/bad\xff.txt");
  EXPECT_EQ(indexed, expected);
  EXPECT_EQ(tree.meta("crawl_state"), "done");
}

// Rows of the items table inserted on a connection opened while counting, with the crawler to
// stop at the `stopAt`th.
struct InsertCount {
  static inline int inserted = 0;
  static inline int insertedAfterStop = 0;
  static inline int stopAt = 0;
  static inline IndexedTree* tree = nullptr;

  static void rowInserted(sqlite3_context* context, int, sqlite3_value**) {
    if (inserted >= stopAt) ++insertedAfterStop;
    if (++inserted == stopAt && tree != nullptr) tree->crawler().requestStop();
    sqlite3_result_null(context);
  }
  // Every connection SQLite opens from now on gets the counting function (sqlite3_auto_extension).
  static int registerOn(sqlite3* connection, const char**, const sqlite3_api_routines*) {
    return sqlite3_create_function(connection, "test_row_inserted", 0, SQLITE_UTF8, nullptr, rowInserted, nullptr,
                                   nullptr);
  }
};

// A stop that comes while a step writes the rows of one large folder is heard at the next row:
// the step's transaction rolls back, and the index, opened again, crawls to the disk's tree.
TEST(IndexCrawler, AStopWhileALargeFolderIsWrittenEndsTheStepAtTheNextRow) {
  constexpr int files = 600;
  std::vector<std::string> paths{"big/"};
  for (int file = 0; file < files; ++file) paths.push_back("big/f" + std::to_string(file));
  sqlite3_auto_extension(reinterpret_cast<void (*)()>(&InsertCount::registerOn));
  IndexedTree tree(paths, {.rowsPerInitialCrawlStep = 0});
  sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&InsertCount::registerOn));
  EXPECT_EQ(tree.crawler().runCrawlStep(256), 1);  // the root, inserting "big"
  {
    std::lock_guard guard(tree.index().lock());
    tree.index().writer().execute(
        "CREATE TEMP TRIGGER count_inserts AFTER INSERT ON items BEGIN SELECT test_row_inserted(); END");
  }
  InsertCount::inserted = 0;
  InsertCount::insertedAfterStop = 0;
  InsertCount::stopAt = 100;
  InsertCount::tree = &tree;

  EXPECT_THROW(tree.crawler().runCrawlStep(256), IndexWorkStopped);
  InsertCount::tree = nullptr;
  EXPECT_EQ(InsertCount::inserted, 100);
  EXPECT_EQ(InsertCount::insertedAfterStop, 0) << "rows written after the stop";
  auto rows = tree.rows();
  EXPECT_FALSE(rows.at("big").listedAt.has_value());
  EXPECT_FALSE(rows.contains("big/f0"));

  tree.close();
  tree.open();
  tree.crawler().runInitialCrawl(256);
  std::set<std::string> indexed;
  for (const auto& [path, row] : tree.rows()) indexed.insert(path);
  EXPECT_EQ(indexed, pathsOnDisk(tree.root()));
  EXPECT_EQ(tree.meta("crawl_state"), "done");
  std::lock_guard guard(tree.index().lock());
  EXPECT_EQ(tree.index().writer().first("PRAGMA integrity_check", {}, [](const IndexRow& row) { return row.text(0); }),
            "ok");
}

TEST(IndexCrawler, VerificationIsDueWhenAskedForOrAfterTheInterval) {
  IndexedTree tree;
  const Date now = dates::fromWholeSeconds(1'800'000'000);
  const auto setMeta = [&](const char* key, const std::string& value) {
    tree.index().write([&] { tree.index().writer().setMeta(key, value); });
  };
  EXPECT_FALSE(tree.crawler().verificationDue(now, 86400));  // never completed: not due by age
  setMeta("verification_last_at", std::to_string(1'800'000'000 - 86400));
  EXPECT_TRUE(tree.crawler().verificationDue(now, 86400));
  setMeta("verification_last_at", std::to_string(1'800'000'000 - 86399));
  EXPECT_FALSE(tree.crawler().verificationDue(now, 86400));
  setMeta("verification_needed", "1");
  EXPECT_TRUE(tree.crawler().verificationDue(now, 86400));
  setMeta("verification_needed", "0");
  setMeta("verification_last_at", "soon");
  EXPECT_FALSE(tree.crawler().verificationDue(now, 0));
}

}  // namespace index_crawler_test
}  // namespace kestrova
