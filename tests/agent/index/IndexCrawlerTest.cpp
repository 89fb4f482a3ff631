#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <set>

#include "IndexDiskTreeSupport.h"

namespace kestrova {
namespace {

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

// A crawl that dies part-way (here: the process ends in the middle of a step, after earlier steps
// committed, with the write-ahead log not yet folded into the file) goes on from the folders still
// unlisted when the index is opened again, and ends with every entry indexed exactly once.
TEST(IndexCrawler, ACrawlCutOffByACrashResumesFromItsRecordedProgress) {
  std::vector<std::string> paths = generatedTree();
  paths.push_back(std::string("d2/d2/d2/bad-\xff-name"));
  IndexedTree tree(paths, {.rowsPerInitialCrawlStep = 0});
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
    IndexCrawler crawler(index, reconciler, tree.clock());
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

TEST(IndexCrawler, SettlesFoldersItCannotList) {
  IndexedTree tree({"open/x.txt", "locked/secret.txt"});
  ASSERT_EQ(tree.crawler().runCrawlStep(1), 1);  // the root, listing both folders
  fs::permissions(tree.root() / "locked", fs::perms::none);
  const int listed = withoutFileSystemPrivileges([&] { return tree.crawler().runCrawlStep(256); });
  EXPECT_EQ(listed, 2);  // the unreadable folder is stamped listed too
  const auto rows = tree.rows();
  EXPECT_TRUE(rows.at("locked").listedAt.has_value());
  EXPECT_FALSE(rows.contains("locked/secret.txt"));

  // A root that cannot be listed stays unlisted, is never counted, and the crawl still ends.
  IndexedTree gone({"x.txt"});
  fs::remove_all(gone.root());
  EXPECT_EQ(gone.crawler().runCrawlStep(256), 0);
  EXPECT_EQ(gone.meta("crawl_state"), "done");
  EXPECT_EQ(gone.rows().at("").listedAt, std::nullopt);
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

}  // namespace
}  // namespace kestrova
