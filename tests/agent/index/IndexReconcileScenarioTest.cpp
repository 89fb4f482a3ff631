/*
 * Runs a table of disk changes through the index and checks what one reconcile call records for
 * each. Every scenario gets a fresh tree, which is crawled and captured as a baseline before the
 * change is made on disk and the listed folders are reconciled. The new journal records, the
 * folder versions and the item identifiers are then compared with the table, and the entries on
 * disk are looked up in the rows. The baseline has to be taken between crawl and change, since all
 * these comparisons start from it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>

#include "IndexDiskTreeSupport.h"

namespace kestrova {
namespace index_reconcile_scenario_test {

namespace fs = std::filesystem;
using indextest::IndexedTree;
using indextest::writeFile;

// Journal records as "<op> <path>": the item's path after the change, or before it for a deletion.
std::vector<std::string> describeJournal(IndexedTree& tree, std::int64_t after,
                                         const std::map<std::string, indextest::TreeRow>& before) {
  // Journal records carry item identifiers, so both states are turned round to identifier -> path.
  // After a/sub is deleted its identifier is missing from the current rows, and only the earlier
  // map can give "deleted a/sub". An identifier missing from the chosen map becomes "?", which
  // matches no expected record.
  std::map<std::string, std::string> pathBefore;
  for (const auto& [path, row] : before) pathBefore[row.itemID] = path;
  std::map<std::string, std::string> pathNow;
  for (const auto& [path, row] : tree.rows()) pathNow[row.itemID] = path;

  std::vector<std::string> described;
  for (const auto& record : tree.journalAfter(after)) {
    const auto& paths = record.op == V3ChangeOp::deleted ? pathBefore : pathNow;
    const auto found = paths.find(record.itemID);
    // The op's numeric value is the index into cases, so the two must keep the same order.
    described.push_back(std::string(WireEnumTraits<V3ChangeOp>::cases[static_cast<int>(record.op)].second) + " " +
                        (found == paths.end() ? "?" : found->second));
  }
  // Records of one folder follow the directory's own order, which the file system chooses.
  std::sort(described.begin(), described.end());
  return described;
}

struct Scenario {
  const char* name;
  // A trailing slash makes an empty folder; other paths are files, made with their parent folders.
  std::vector<std::string> tree;
  std::function<void(IndexedTree&)> change;
  std::vector<std::string> reconcile;               // folders handed to one reconcile call
  // Compared in order with a sorted list, so entries must be written sorted: "created a/link.txt"
  // comes before "updated a/deep/x.txt".
  std::vector<std::string> journal;                 // sorted "<op> <path>"
  std::set<std::string> versionSteps;               // folders whose version rose
  // The same path on both sides means the item there must keep its identifier.
  std::vector<std::pair<std::string, std::string>> sameItem;  // path before -> path after, one item
};

TEST(IndexReconcileScenarios, JournalVersionsAndIdentityFollowTheDisk) {
  const auto move = [](const char* from, const char* to) {
    return [=](IndexedTree& tree) { fs::rename(tree.root() / from, tree.root() / to); };
  };
  std::vector<std::string> manyFiles;
  const Scenario scenarios[] = {
      {"create", {"a/"}, [](IndexedTree& tree) { writeFile(tree.root() / "a/new.txt", "n"); }, {"a"},
       {"created a/new.txt"}, {"a"}, {}},
      {"rename in place", {"a/x.txt"}, move("a/x.txt", "a/y.txt"), {"a"}, {"updated a/y.txt"}, {"a"},
       {{"a/x.txt", "a/y.txt"}}},
      {"move across listed folders", {"a/x.txt", "b/"}, move("a/x.txt", "b/x.txt"), {"a", "b"},
       {"moved b/x.txt"}, {"a", "b"}, {{"a/x.txt", "b/x.txt"}}},
      // The destination is not listed and Linux cannot find an inode's new path: a deletion for
      // now, a creation once the destination is reconciled.
      {"move into an unlisted folder", {"a/x.txt", "b/"}, move("a/x.txt", "b/x.txt"), {"a"},
       {"deleted a/x.txt"}, {"a"}, {}},
      {"move of a folder with children", {"a/sub/x.txt", "b/"}, move("a/sub", "b/sub"), {"a", "b"},
       {"moved b/sub"}, {"a", "b"}, {{"a/sub", "b/sub"}, {"a/sub/x.txt", "b/sub/x.txt"}}},
      {"swap two names",
       {"a/x.txt", "a/y.txt"},
       [](IndexedTree& tree) {
         writeFile(tree.root() / "a/y.txt", "a longer body so the sizes differ");
         // Renaming x.txt straight onto y.txt would replace it, so a third name is needed: x to t,
         // y to x, t to y. Both names still exist afterwards, so identifiers matched by name alone
         // would end up on the wrong files.
         fs::rename(tree.root() / "a/x.txt", tree.root() / "a/t.tmp");
         fs::rename(tree.root() / "a/y.txt", tree.root() / "a/x.txt");
         fs::rename(tree.root() / "a/t.tmp", tree.root() / "a/y.txt");
       },
       {"a"},
       {"updated a/x.txt", "updated a/y.txt"},
       {"a"},
       {{"a/x.txt", "a/y.txt"}, {"a/y.txt", "a/x.txt"}}},
      {"replace by rename (safe save)",
       {"a/doc.txt"},
       [](IndexedTree& tree) {
         writeFile(tree.root() / "a/.doc.txt.tmp", "the saved, longer document");
         // The rename puts a different file under the old name. The expected result is still one
         // update with the identifier kept, not a deletion and a creation.
         fs::rename(tree.root() / "a/.doc.txt.tmp", tree.root() / "a/doc.txt");
       },
       {"a"},
       {"updated a/doc.txt"},
       {"a"},
       {{"a/doc.txt", "a/doc.txt"}}},
      {"delete a folder with children", {"a/sub/x.txt", "a/sub/y.txt", "a/sub/deeper/z.txt"},
       [](IndexedTree& tree) { fs::remove_all(tree.root() / "a/sub"); }, {"a/sub"}, {"deleted a/sub"}, {"a"}, {}},
      {"hard link in a second listed folder", {"a/x.txt", "b/"},
       [](IndexedTree& tree) { fs::create_hard_link(tree.root() / "a/x.txt", tree.root() / "b/link.txt"); },
       {"a", "b"}, {"created b/link.txt"}, {"b"}, {{"a/x.txt", "a/x.txt"}}},
      // The deeper folder keeps the file's row and takes the file key back from the new link that
      // took it earlier in the same chunk.
      {"hard link above a file that then changes", {"a/deep/x.txt"},
       [](IndexedTree& tree) {
         fs::create_hard_link(tree.root() / "a/deep/x.txt", tree.root() / "a/link.txt");
         writeFile(tree.root() / "a/deep/x.txt", "changed through one of its names");
       },
       {"a", "a/deep"}, {"created a/link.txt", "updated a/deep/x.txt"}, {"a", "a/deep"},
       {{"a/deep/x.txt", "a/deep/x.txt"}}},
      // The same inode number with another birth time is another file.
      {"inode reuse with another birth time", {"a/old.txt"},
       [](IndexedTree& tree) {
         std::lock_guard guard(tree.index().lock());
         // A rename keeps the inode, so the stored birth time is altered instead: other.txt then
         // has the known inode but a birth time that differs from the row's, and must not inherit
         // old.txt's identifier. The lock is released when this lambda returns, before reconcile
         // is called.
         tree.index().writer().run("UPDATE items SET birth = '1.5' WHERE name = 'old.txt'");
         fs::rename(tree.root() / "a/old.txt", tree.root() / "a/other.txt");
       },
       {"a"}, {"created a/other.txt", "deleted a/old.txt"}, {"a"}, {}},
      {"257 creations in one folder", {"a/"},
       [](IndexedTree& tree) {
         // f0 to f256 are expected to give a single folderChanged record for a, not 257 created
         // ones.
         for (int at = 0; at < 257; ++at) writeFile(tree.root() / ("a/f" + std::to_string(at)), "");
       },
       {"a"}, {"folderChanged a"}, {"a"}, {}},
  };

  for (const auto& scenario : scenarios) {
    SCOPED_TRACE(scenario.name);
    IndexedTree tree(scenario.tree);
    tree.crawler().runInitialCrawl(256);
    const auto before = tree.rows();
    const std::int64_t highWater = tree.storedHighWater();

    scenario.change(tree);
    ASSERT_NO_THROW(tree.reconcile(scenario.reconcile)) << scenario.name;

    EXPECT_EQ(describeJournal(tree, highWater, before), scenario.journal);
    const auto after = tree.rows();
    std::set<std::string> stepped;
    for (const auto& [path, row] : after) {
      const auto old = before.find(path);
      // Only folders found at the same path before and after can count. In the folder move, b/sub
      // is a new path and is left out, while a and b are compared and must both have risen.
      if (row.kind != V3ItemKind::file && old != before.end() && row.versionSeq > old->second.versionSeq) {
        stepped.insert(path);
      }
    }
    EXPECT_EQ(stepped, scenario.versionSteps);
    for (const auto& [from, to] : scenario.sameItem) {
      ASSERT_TRUE(before.contains(from) && after.contains(to)) << from << " -> " << to;
      EXPECT_EQ(before.at(from).itemID, after.at(to).itemID) << from << " -> " << to;
    }
    // The index now mirrors the reconciled folders exactly.
    for (const auto& relative : scenario.reconcile) {
      // A scenario may reconcile a folder it has deleted, such as a/sub, and iterating over a
      // missing folder would throw.
      if (!fs::exists(tree.root() / relative)) continue;
      for (const auto& entry : fs::directory_iterator(tree.root() / relative)) {
        const std::string name = entry.path().filename().string();
        if (name.front() == '.') continue;
        // Row paths are relative to the root without a leading slash: "a" and "new.txt" give
        // "a/new.txt", while a child of the root, named by the empty string, is just its name.
        EXPECT_TRUE(after.contains((relative.empty() ? "" : relative + "/") + name)) << name;
      }
    }
  }
}

}  // namespace index_reconcile_scenario_test
}  // namespace kestrova
