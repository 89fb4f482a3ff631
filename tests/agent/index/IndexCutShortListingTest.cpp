// A listing that opens but cannot be read to its end says nothing of what the folder holds. Here
// the folder is readable but not searchable (mode 0444): its names come, and the examination of
// each fails with EACCES, as a folder shut while it is listed, or a disk reporting errors, fails.

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "IndexDiskTreeSupport.h"
#include "agent/index/IndexDisk.h"

namespace kestrova {
namespace index_cut_short_listing_test {

namespace fs = std::filesystem;
using indextest::IndexedTree;
using indextest::IndexedTreeOptions;
using indextest::withoutFileSystemPrivileges;
using indextest::writeFile;

constexpr fs::perms namesOnly = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;

std::map<std::string, std::string> identifiersByPath(IndexedTree& tree) {
  std::map<std::string, std::string> identifiers;
  for (const auto& [path, row] : tree.rows()) identifiers.emplace(path, row.itemID);
  return identifiers;
}

TEST(IndexCutShortListing, AFolderWhoseEntriesCannotBeExaminedIsNoListing) {
  IndexedTree tree({"a/x.txt", "a/y.txt"});
  const fs::path folder = tree.root() / "a";
  fs::permissions(folder, namesOnly);
  const IndexListing listing = withoutFileSystemPrivileges([&] {
    return IndexDisk::list(folder.string(), tree.index().roots()[0], IndexExclusions::standard());
  });
  EXPECT_EQ(listing.outcome, IndexListing::Outcome::cutShort);
  EXPECT_EQ(listing.error, EACCES);
  EXPECT_TRUE(listing.entries.empty());
}

// Whichever folder it is, the served folder's own too: its rows stay, nothing is recorded, the
// failure is told once however often the folder is listed again, and once it can be read the owed
// folders' listing brings in what changed meanwhile.
TEST(IndexCutShortListing, KeepsTheRowsAndListsTheFolderAgainOnceItCanBeRead) {
  struct Case {
    const char* name;
    const char* folder;
  };
  const Case cases[] = {{"BelowTheServedFolder", "a"}, {"TheServedFolder", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> lines;
    IndexedTreeOptions options;
    options.reconciler.disk.log = [&](const std::string& line) { lines.push_back(line); };
    IndexedTree tree({"a/x.txt", "a/y.txt", "b/z.txt", "top.txt"}, std::move(options));
    tree.crawler().runInitialCrawl(256);
    const auto before = identifiersByPath(tree);
    const std::int64_t highWater = tree.storedHighWater();
    const fs::path folder = *c.folder == '\0' ? tree.root() : tree.root() / c.folder;
    writeFile(folder / "made-meanwhile.txt", "new");
    fs::permissions(folder, namesOnly);

    for (int attempt = 0; attempt < 3; ++attempt) {
      const IndexBatchReport report = withoutFileSystemPrivileges([&] { return tree.reconcile({c.folder}); });
      EXPECT_EQ(report.foldersListed, 0);
      EXPECT_FALSE(report.verificationNeeded) << "a served folder that opens is no folder away";
      withoutFileSystemPrivileges([&] { return tree.reconciler().reconcileOwed(); });
    }
    EXPECT_EQ(identifiersByPath(tree), before);
    EXPECT_TRUE(tree.journalAfter(highWater).empty());
    EXPECT_TRUE(tree.reconciler().verificationMarks().marked().empty());
    EXPECT_TRUE(tree.reconciler().owesListing(IndexedTree::folder(c.folder)));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "index: cannot list " + folder.string() +
                            " (Permission denied); what it holds stays as last listed until it can be read");

    fs::permissions(folder, fs::perms(0755));
    EXPECT_EQ(withoutFileSystemPrivileges([&] { return tree.reconciler().reconcileOwed(); }).created, 1);
    EXPECT_TRUE(tree.rows().contains((fs::path(c.folder) / "made-meanwhile.txt").string()));
    EXPECT_EQ(tree.reconciler().owedListings(), 0u);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "index: listed " + folder.string() + " again");
  }
}

}  // namespace index_cut_short_listing_test
}  // namespace kestrova
