/*
 * Checks how folder paths, each a root's position plus the names below it, are ordered, and how
 * the index turns its rows into such paths and back. The orderings and the summing of reports are
 * plain value checks. The rest run on an index over two scratch roots: rows are inserted by hand,
 * so a test decides whether a row agrees with the disk, and the lookups then run with the index's
 * lock held. One cache goes through all lookups of a test, so later calls can meet what earlier
 * ones stored.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "IndexTestSupport.h"
#include "agent/index/IndexBatchReport.h"
#include "agent/index/IndexFolderPath.h"

namespace kestrova {
namespace index_folder_path_test {

using indextest::configurationFor;
using indextest::insertFolder;
using indextest::insertRow;
using indextest::NewRow;
using indextest::ScratchFolder;

// `root` is a position in the index's list of roots, not a row id.
IndexFolderPath at(int root, std::vector<std::string> components) {
  return IndexFolderPath{root, std::move(components)};
}

TEST(IndexFolderPath, SortsInDepthAndPlanOrder) {
  struct Case {
    IndexFolderPath first;
    IndexFolderPath second;
  };
  // Fewer components come first, whatever the root; at equal depth the lower root position
  // decides, so "z" in root 0 precedes "a" in root 1.
  const Case depthCases[] = {
      {at(1, {"a"}), at(0, {"a", "b"})},
      {at(0, {"z"}), at(1, {"a"})},
  };
  for (const auto& c : depthCases) {
    EXPECT_TRUE(IndexFolderPath::precedesInDepthOrder(c.first, c.second));
    EXPECT_FALSE(IndexFolderPath::precedesInDepthOrder(c.second, c.first));
  }
  EXPECT_FALSE(IndexFolderPath::precedesInDepthOrder(at(0, {"b"}), at(0, {"a"})));  // equal keys

  // Depth decides first, then names from left to right: {"a", "c"} precedes {"b", "a"} on its
  // first name. Names compare by case, "B" (0x42) before "a" (0x61), and a prefix comes before the
  // longer name.
  const Case planCases[] = {
      {at(0, {"b"}), at(0, {"a", "b"})}, {at(1, {"a"}), at(0, {"a", "b"})}, {at(0, {"a", "c"}), at(0, {"b", "a"})},
      {at(0, {"B"}), at(0, {"a"})},      {at(0, {"ab"}), at(0, {"abc"})},
  };
  for (const auto& c : planCases) {
    EXPECT_TRUE(IndexFolderPath::precedesInPlanOrder(c.first, c.second));
    EXPECT_FALSE(IndexFolderPath::precedesInPlanOrder(c.second, c.first));
  }
  // NFC "Café" (U+00E9) sorts after "Cafg"; a byte order of the decomposed form would not.
  EXPECT_TRUE(IndexFolderPath::precedesInPlanOrder(at(0, {"Cafg"}), at(0, {"Cafe\xCC\x81"})));
  // C3 A9 is the composed form of "e" plus CC 81, so in NFC both are one name and a strict order
  // puts neither first.
  EXPECT_FALSE(IndexFolderPath::precedesInPlanOrder(at(0, {"Caf\xC3\xA9"}), at(0, {"Cafe\xCC\x81"})));

  // Lists compare element by element: "a" before "b" settles it, and the deeper second path is
  // never weighed.
  EXPECT_TRUE(
      IndexFolderPath::precedesInPlanOrder(std::vector{at(0, {"a"}), at(0, {"z", "z"})}, std::vector{at(0, {"b"})}));
  EXPECT_EQ(at(2, {"a", "b"}).parent(), at(2, {"a"}));
  EXPECT_EQ(at(2, {}).parent(), std::nullopt);
}

TEST(IndexBatchReport, AddsUpAndPrintsEveryField) {
  IndexBatchReport total;
  EXPECT_EQ(total, IndexBatchReport{});
  total += IndexBatchReport{.foldersListed = 1, .recordsWritten = 2, .created = 2, .transactions = 1};
  total += IndexBatchReport{.recordsWritten = 1, .deleted = 1, .verificationNeeded = true, .transactions = 1};
  // Counts add up (recordsWritten 2 + 1 = 3), while the flag stays true once either side has it.
  EXPECT_EQ(total.description(),
            "IndexBatchReport(foldersListed: 1, recordsWritten: 3, foldedFolders: 0, created: 2, updated: 0, moved: 0, "
            "deleted: 1, droppedEvents: 0, verificationNeeded: true, transactions: 2)");
  IndexBatchReport other = total;
  other.verificationNeeded = false;
  EXPECT_NE(other, total);
}

class IndexFolderPathsTest : public ::testing::Test {
 protected:
  IndexFolderPathsTest()
      : index_(configurationFor(folder_ / "index.sqlite", {folder_.folder("Root"), folder_.folder("Second")})) {}

  std::int64_t root(int position) const { return index_.roots()[position].rowID; }
  // Uses the first root's key format, so it suits paths under "Root"; lstat keys a symlink itself,
  // not its target.
  std::string keyOf(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0);
    return index_.roots()[0].fileKey(info.st_dev, info.st_ino);
  }

  // Must stay declared before index_, whose configuration is built from folders made in it.
  ScratchFolder folder_;
  SQLiteItemIndex index_;
};

TEST_F(IndexFolderPathsTest, TurnsRowsIntoPathsAndBack) {
  const auto a = insertFolder(index_, root(0), "a");
  const auto b = insertFolder(index_, a, "b");
  const auto other = insertFolder(index_, root(1), "x");
  const RootID first = index_.roots()[0].rootID;
  const RootID second = index_.roots()[1].rootID;
  std::lock_guard guard(index_.lock());

  // The unknown row and the unknown root are dropped without an error. The others keep the order
  // asked for: plan order would put root 1's empty path first.
  EXPECT_EQ(
      index_.folderPaths({{b, first}, {999999, first}, {other, second}, {root(1), second}, {a, RootID("root-x")}}),
      (std::vector{at(0, {"a", "b"}), at(1, {"x"}), at(1, {})}));

  SQLiteItemIndex::FolderRowCache cache;
  EXPECT_EQ(index_.resolveFolder(at(0, {"a", "b"}), cache)->rowID, b);
  EXPECT_EQ(cache.at(at(0, {"a"}))->rowID, a);  // parents resolved on the way are cached
  EXPECT_EQ(index_.resolveFolder(at(0, {}), cache)->rowID, root(0));
  EXPECT_EQ(index_.resolveFolder(at(0, {"a", "missing"}), cache), std::nullopt);
  // A miss is cached too, so an entry alone does not mean that the folder exists.
  EXPECT_TRUE(cache.contains(at(0, {"a", "missing"})));

  EXPECT_EQ(index_.foldersToList(at(0, {}), cache), std::vector<IndexFolderPath>{});
  EXPECT_EQ(index_.foldersToList(at(0, {"a", "new"}), cache), std::vector{at(0, {"a"})});
  // With neither "p" nor "q" known, the parents are listed from the deepest up to the first one
  // that resolves, here the root. The path itself is left out.
  EXPECT_EQ(index_.foldersToList(at(0, {"p", "q", "new"}), cache),
            (std::vector{at(0, {"p", "q"}), at(0, {"p"}), at(0, {})}));

  EXPECT_TRUE(index_.isSelfOrAncestor(b, b));
  EXPECT_TRUE(index_.isSelfOrAncestor(a, b));
  EXPECT_TRUE(index_.isSelfOrAncestor(root(0), b));
  EXPECT_FALSE(index_.isSelfOrAncestor(other, b));
  EXPECT_FALSE(index_.isSelfOrAncestor(b, a));

  // A damaged chain that loops ends the walk instead of running for ever.
  index_.writer().run("UPDATE items SET parent_rowid = ? WHERE rowid = ?", {b, a});
  // From b the parents now run b, a, b, and never meet `other`.
  EXPECT_FALSE(index_.isSelfOrAncestor(other, b));
}

TEST_F(IndexFolderPathsTest, AFolderNowHoldingAnotherDiskObjectDoesNotResolve) {
  const auto disk = folder_.folder("Root/photos");
  // Carries the real folder's key, unlike the rows below with made-up ones.
  const auto current =
      insertRow(index_, root(0), NewRow{.name = "photos", .kind = V3ItemKind::folder, .fileKey = keyOf(disk)});
  insertRow(index_, root(0), NewRow{.name = "old", .kind = V3ItemKind::folder, .fileKey = "dev1:1"});
  folder_.folder("Root/old");
  const auto vanished =
      insertRow(index_, root(0), NewRow{.name = "gone", .kind = V3ItemKind::folder, .fileKey = "dev1:2"});
  insertRow(index_, root(0), NewRow{.name = "file", .kind = V3ItemKind::file});

  std::lock_guard guard(index_.lock());
  SQLiteItemIndex::FolderRowCache cache;
  EXPECT_EQ(index_.resolveFolder(at(0, {"photos"}), cache)->rowID, current);
  EXPECT_EQ(index_.resolveFolder(at(0, {"old"}), cache), std::nullopt);      // another object under that name
  EXPECT_EQ(index_.resolveFolder(at(0, {"gone"}), cache)->rowID, vanished);  // lstat fails: trust the row
  EXPECT_EQ(index_.resolveFolder(at(0, {"file"}), cache), std::nullopt);     // not a folder
}

TEST_F(IndexFolderPathsTest, StoresMetaPairsInOrder) {
  index_.write([&] {
    // The repeated key shows the order: 10 is stored first, then replaced by 12.
    index_.storeMetaPairs({{"fsevents_last_id.v", "10"}, {"fsevents_last_id.v", "12"}, {"verification_needed", "1"}});
  });
  std::lock_guard guard(index_.lock());
  EXPECT_EQ(index_.writer().meta("fsevents_last_id.v"), "12");
  EXPECT_EQ(index_.writer().meta("verification_needed"), "1");
}

}  // namespace index_folder_path_test
}  // namespace kestrova
