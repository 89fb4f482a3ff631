#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <vector>

#include "IndexDiskTreeSupport.h"
#include "core/v3/V3Error.h"
#include "platform/files/ServedDiskCalls.h"
#include "platform/files/ServedRequestAdmission.h"
#include "support/Eventually.h"

namespace kestrova {
namespace index_reconciler_test {

namespace fs = std::filesystem;
using indextest::IndexedTree;
using indextest::IndexedTreeOptions;
using indextest::withoutFileSystemPrivileges;
using indextest::writeFile;

std::vector<V3ChangeOp> opsAfter(IndexedTree& tree, std::int64_t seq) {
  std::vector<V3ChangeOp> ops;
  for (const auto& row : tree.journalAfter(seq)) ops.push_back(row.op);
  return ops;
}

// Finds an object by its inode below the root, as a platform that can map inodes to paths would.
std::optional<std::string> searchByInode(std::string_view fileKey, const IndexRootContext& root) {
  const std::string inode(fileKey.substr(fileKey.rfind(':') + 1));
  for (const auto& entry : fs::recursive_directory_iterator(root.path)) {
    struct stat info {};
    if (::lstat(entry.path().c_str(), &info) == 0 && std::to_string(info.st_ino) == inode) {
      return entry.path().string();
    }
  }
  return std::nullopt;
}

TEST(IndexReconciler, ListsEachFolderOnceAndLeavesMissingRootsAlone) {
  IndexedTree tree({"a/x.txt", "b/y.txt"});
  tree.crawler().runInitialCrawl(256);
  EXPECT_EQ(tree.reconcile({"", "", "a"}).foldersListed, 2);

  // A vanished folder hands its parent on; the parent, also named, is listed once.
  fs::remove_all(tree.root() / "a");
  const IndexBatchReport vanished = tree.reconcile({"a", ""});
  EXPECT_EQ(vanished.foldersListed, 1);
  EXPECT_EQ(vanished.deleted, 1);
  EXPECT_FALSE(tree.rows().contains("a"));

  // A missing root keeps its rows, and what was named in it is owed a verification: the one
  // transaction stores the flag.
  const auto before = tree.rows();
  fs::remove_all(tree.root());
  const IndexBatchReport rootGone = tree.reconcile({"", "b"});
  EXPECT_EQ(rootGone.foldersListed, 0);
  EXPECT_EQ(rootGone.transactions, 1);
  EXPECT_TRUE(rootGone.verificationNeeded);
  EXPECT_EQ(tree.meta("verification_needed"), "1");
  EXPECT_EQ(tree.rows().size(), before.size());
}

// A sweep of many folders is listed by several threads; what each folder holds, and the order in
// which skipped names are reported, must not depend on which thread listed it.
TEST(IndexReconciler, ListsABigSweepSideBySideAsOneThreadWould) {
  std::vector<std::string> paths;
  std::vector<std::string> folders;
  for (int at = 0; at < 40; ++at) {
    const std::string folder = "f" + std::to_string(100 + at);
    folders.push_back(folder);
    paths.push_back(folder + "/a.txt");
    paths.push_back(folder + "/b/");
    paths.push_back(folder + "/bad-\xfe");
  }
  std::vector<std::string> lines;
  IndexedTreeOptions options;
  options.reconciler.disk.log = [&](const std::string& line) { lines.push_back(line); };
  IndexedTree tree(paths, std::move(options));
  tree.reconcile({""});

  const IndexBatchReport report = tree.reconcile(folders);
  EXPECT_EQ(report.foldersListed, 40);
  ASSERT_EQ(lines.size(), 40u);
  for (int at = 0; at < 40; ++at) {
    EXPECT_NE(lines[static_cast<std::size_t>(at)].find("/f" + std::to_string(100 + at) + " whose"), std::string::npos)
        << lines[static_cast<std::size_t>(at)];
  }
  const auto rows = tree.rows();
  EXPECT_EQ(rows.size(), 1u + 40u * 3u);
  for (const auto& folder : folders) {
    EXPECT_TRUE(rows.contains(folder + "/a.txt")) << folder;
    EXPECT_TRUE(rows.contains(folder + "/b")) << folder;
  }
}

TEST(IndexReconciler, AnUnreadableFolderKeepsItsRows) {
  IndexedTree tree({"a/x.txt", "b/y.txt"});
  tree.crawler().runInitialCrawl(256);
  writeFile(tree.root() / "b/z.txt", "z");
  fs::remove(tree.root() / "a/x.txt");
  fs::permissions(tree.root() / "a", fs::perms::none);

  const IndexBatchReport report = withoutFileSystemPrivileges([&] { return tree.reconcile({"a", "b"}); });
  EXPECT_EQ(report.foldersListed, 1);
  EXPECT_EQ(report.created, 1);
  EXPECT_EQ(report.deleted, 0);
  EXPECT_TRUE(tree.rows().contains("a/x.txt"));
}

// A folder that could not be read when its change was reconciled: the change reaches the index
// once the folder, or the folder above it whose mode shut it, is listed again, as the event of
// that mode change asks. The folder is owed that listing only until it has been read.
TEST(IndexReconciler, AFolderFoundUnreadableIsListedAgainWithTheFolderAboveIt) {
  struct Case {
    const char* name;
    const char* shut;     // made unreadable (mode 000), then readable again
    const char* changed;  // a file is written here while shut, and this folder is reconciled
    const char* named;    // reconciled once readable again
  };
  const Case cases[] = {
      {"ItsParentWasShut", "a", "a/b", "a"},
      {"AFolderHigherUpWasShut", "a", "a/b/c", "a"},
      {"ItselfWasShut", "a/b", "a/b", "a"},
      {"TheRootIsListed", "a/b", "a/b/c", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IndexedTree tree({"a/b/c/x.txt"});
    tree.crawler().runInitialCrawl(256);
    const std::string made = std::string(c.changed) + "/made-while-shut.txt";
    writeFile(tree.root() / made, "new");
    fs::permissions(tree.root() / c.shut, fs::perms::none);
    const IndexBatchReport shut = withoutFileSystemPrivileges([&] { return tree.reconcile({c.changed}); });
    EXPECT_EQ(shut.foldersListed, 0);
    ASSERT_FALSE(tree.rows().contains(made));

    fs::permissions(tree.root() / c.shut, fs::perms(0755));
    withoutFileSystemPrivileges([&] { return tree.reconcile({c.named}); });
    EXPECT_TRUE(tree.rows().contains(made));
    const IndexBatchReport again = withoutFileSystemPrivileges([&] { return tree.reconcile({c.named}); });
    EXPECT_EQ(again.foldersListed, 1) << "a folder read since is still listed with the one above it";
  }
}

TEST(IndexReconciler, FollowsAnItemToItsNewPlaceWhenTheDiskCanTell) {
  IndexedTree tree({"a/x.txt", "a/y.txt", "b/"}, IndexedTreeOptions{.reconciler = {.currentPath = searchByInode}});
  tree.crawler().runInitialCrawl(256);
  const auto before = tree.rows();
  const std::int64_t highWater = tree.storedHighWater();
  fs::create_directories(tree.root() / "b/c");
  fs::rename(tree.root() / "a/x.txt", tree.root() / "b/c/x.txt");
  fs::create_directories(tree.root() / "b/.cache");
  fs::rename(tree.root() / "a/y.txt", tree.root() / "b/.cache/y.txt");  // hidden: not followed

  // Only a is named; the new folder b/c and its parent join the batch.
  const IndexBatchReport report = tree.reconcile({"a"});
  EXPECT_EQ(report.foldersListed, 3);
  EXPECT_EQ(opsAfter(tree, highWater),
            (std::vector<V3ChangeOp>{V3ChangeOp::created, V3ChangeOp::moved, V3ChangeOp::deleted}));
  const auto after = tree.rows();
  EXPECT_EQ(after.at("b/c/x.txt").itemID, before.at("a/x.txt").itemID);
  EXPECT_FALSE(after.contains("b/.cache/y.txt"));
  EXPECT_FALSE(after.contains("a/y.txt"));
}

// A folder deleted and made again with other contents, whichever of its folders a batch names (or
// a verification crawl, which names every listed folder): no row of the old folder stays, each
// vanished child gets its deleted record, each new one its created record, and the folders and
// names that are there again keep their identifiers.
TEST(IndexReconciler, AFolderReplacedUnderItsNameKeepsNoRowOfTheOldOne) {
  struct Case {
    const char* named;
    std::vector<std::string> folders;  // none: a verification crawl
  };
  const Case cases[] = {
      {"the folder and its parent, as file events name them", {"docs", ""}},
      {"the parent only", {""}},
      {"the folder only", {"docs"}},
      {"a folder below it only", {"docs/sub"}},
      {"every listed folder, by a verification crawl", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.named);
    IndexedTree tree({"docs/keep.txt", "docs/gone.txt", "docs/sub/inner.txt", "docs/sub/old.txt", "docs/lost/x.txt",
                      "top.txt"});
    tree.crawler().runInitialCrawl(256);
    const auto before = tree.rows();
    const std::int64_t highWater = tree.storedHighWater();
    {
      const indextest::HeldFolders held(tree.root());
      fs::remove_all(tree.root() / "docs");
      indextest::makeTree(tree.root(), {"docs/keep.txt", "docs/new.txt", "docs/sub/inner.txt", "docs/sub/fresh.txt"});
    }

    const IndexBatchReport report =
        c.folders.empty() ? tree.crawler().runVerificationCrawl(256) : tree.reconcile(c.folders);
    const auto after = tree.rows();
    std::set<std::string> paths;
    for (const auto& [path, row] : after) paths.insert(path);
    EXPECT_EQ(paths, (std::set<std::string>{"", "docs", "docs/keep.txt", "docs/new.txt", "docs/sub", "docs/sub/inner.txt",
                                            "docs/sub/fresh.txt", "top.txt"}));
    for (const char* kept : {"docs", "docs/keep.txt", "docs/sub", "docs/sub/inner.txt"}) {
      ASSERT_TRUE(after.contains(kept)) << kept;
      EXPECT_EQ(after.at(kept).itemID, before.at(kept).itemID) << kept;
    }

    std::set<std::string> deleted;
    std::set<std::string> created;
    for (const auto& row : tree.journalAfter(highWater)) {
      if (row.op == V3ChangeOp::deleted) deleted.insert(row.itemID);
      if (row.op == V3ChangeOp::created) created.insert(row.itemID);
    }
    // The folder lost goes with one record; its file goes with it.
    EXPECT_EQ(deleted, (std::set<std::string>{before.at("docs/gone.txt").itemID, before.at("docs/sub/old.txt").itemID,
                                              before.at("docs/lost").itemID}));
    EXPECT_EQ(created, (std::set<std::string>{after.at("docs/new.txt").itemID, after.at("docs/sub/fresh.txt").itemID}));
    EXPECT_EQ(report.deleted, 3);
  }
}

// A folder moved away within the root and another made under its old name: the moved folder keeps
// its row and children; the new one is new, whichever the batch names.
TEST(IndexReconciler, AFolderMovedAwayAndMadeAgainKeepsItsRowsWhereItWent) {
  for (const std::vector<std::string>& named : {std::vector<std::string>{"", "docs", "moved"},
                                                std::vector<std::string>{"docs"}}) {
    IndexedTree tree({"docs/a.txt", "docs/sub/b.txt"});
    tree.crawler().runInitialCrawl(256);
    const auto before = tree.rows();
    fs::rename(tree.root() / "docs", tree.root() / "moved");
    indextest::makeTree(tree.root(), {"docs/c.txt"});

    tree.reconcile(named);
    const auto after = tree.rows();
    std::set<std::string> paths;
    for (const auto& [path, row] : after) paths.insert(path);
    EXPECT_EQ(paths, (std::set<std::string>{"", "docs", "docs/c.txt", "moved", "moved/a.txt", "moved/sub",
                                            "moved/sub/b.txt"}));
    EXPECT_EQ(after.at("moved").itemID, before.at("docs").itemID);
    EXPECT_EQ(after.at("moved/sub/b.txt").itemID, before.at("docs/sub/b.txt").itemID);
    EXPECT_NE(after.at("docs").itemID, before.at("docs").itemID);
  }
}

// What the disk holds below `root`: path -> size, or -1 for a folder.
std::map<std::string, std::int64_t> diskSizes(const fs::path& root) {
  std::map<std::string, std::int64_t> sizes;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    sizes[fs::relative(entry.path(), root).string()] =
        entry.is_directory() ? -1 : static_cast<std::int64_t>(entry.file_size());
  }
  return sizes;
}

// The same from the rows, the root's own row left out.
std::map<std::string, std::int64_t> rowSizes(IndexedTree& tree) {
  std::map<std::string, std::int64_t> sizes;
  for (const auto& [path, row] : tree.rows()) {
    if (!path.empty()) sizes[path] = row.kind == V3ItemKind::file ? row.size : -1;
  }
  return sizes;
}

// A folder found moved (its row taken by an entry of another folder or another name) is compared
// whole at its new place: whatever changed inside it, at any depth, before or after the move, no
// row below it keeps what it held at the old place, and the moved items keep their identifiers.
// That holds whether the batch names what file events name or a verification crawl names every
// listed folder by its old path.
TEST(IndexReconciler, AFolderThatMovedIsComparedWholeAtItsNewPlace) {
  struct Case {
    const char* name;
    std::vector<std::string> before;
    std::function<void(const fs::path& root, const fs::path& outside)> change;
    std::vector<std::string> named;  // none: a verification crawl
    std::vector<std::pair<std::string, std::string>> keepIdentity;  // path before -> path after
  };
  const Case cases[] = {
      {"renamed, then a file added two levels inside",
       {"delta/a.txt", "delta/sub/b.txt"},
       [](const fs::path& root, const fs::path&) {
         fs::rename(root / "delta", root / "delta2");
         writeFile(root / "delta2/sub/new.txt", "new");
       },
       {"", "delta"},
       {{"delta", "delta2"}, {"delta/sub", "delta2/sub"}, {"delta/sub/b.txt", "delta2/sub/b.txt"}}},
      {"renamed, then a file removed inside",
       {"omega/gone.txt", "omega/keep.txt"},
       [](const fs::path& root, const fs::path&) {
         fs::rename(root / "omega", root / "omega2");
         fs::remove(root / "omega2/gone.txt");
       },
       {"", "omega"},
       {{"omega", "omega2"}, {"omega/keep.txt", "omega2/keep.txt"}}},
      {"a file rewritten, then its grandparent renamed",
       {"top/mid/f.txt", "top/g.txt"},
       [](const fs::path& root, const fs::path&) {
         writeFile(root / "top/mid/f.txt", "rewritten, and longer than before");
         fs::rename(root / "top", root / "top2");
       },
       {"top/mid", "", "top"},
       {{"top/mid/f.txt", "top2/mid/f.txt"}}},
      {"a subfolder replaced, then its parent renamed",
       {"p/s/old1.txt", "p/s/old2.txt", "p/k.txt"},
       [](const fs::path& root, const fs::path& outside) {
         fs::rename(root / "p/s", outside / "s-before");
         fs::create_directory(root / "p/s");
         writeFile(root / "p/s/new.txt", "new");
         fs::rename(root / "p", root / "p2");
       },
       {"p", "p/s", ""},
       {{"p", "p2"}, {"p/k.txt", "p2/k.txt"}}},
      {"moved into a folder made in the same window, then changed inside",
       {"alpha/a.txt", "alpha/sub/b.txt"},
       [](const fs::path& root, const fs::path&) {
         fs::create_directory(root / "fresh");
         fs::rename(root / "alpha", root / "fresh/alpha");
         writeFile(root / "fresh/alpha/sub/new.txt", "new");
       },
       {"", "alpha", "fresh", "fresh/alpha"},
       {{"alpha", "fresh/alpha"}, {"alpha/sub/b.txt", "fresh/alpha/sub/b.txt"}}},
      {"renamed and changed two levels inside, found by a verification crawl",
       {"a/x.txt", "a/b/c/old.txt", "other/y.txt"},
       [](const fs::path& root, const fs::path&) {
         fs::rename(root / "a", root / "a2");
         fs::remove(root / "a2/x.txt");
         writeFile(root / "a2/b/c/new.txt", "new");
       },
       {},
       {{"a", "a2"}, {"a/b/c/old.txt", "a2/b/c/old.txt"}}},
      {"a subfolder turned file under a moved parent, found by a verification crawl",
       {"p/s/child.txt", "p/k.txt", "q/z.txt"},
       [](const fs::path& root, const fs::path&) {
         fs::remove_all(root / "p/s");
         writeFile(root / "p/s", "a file now");
         fs::rename(root / "p", root / "q/p");
       },
       {},
       {{"p", "q/p"}, {"p/k.txt", "q/p/k.txt"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IndexedTree tree(c.before);
    tree.crawler().runInitialCrawl(256);
    const auto before = tree.rows();
    {
      const indextest::HeldFolders held(tree.root());
      c.change(tree.root(), tree.root().parent_path());
    }

    c.named.empty() ? tree.crawler().runVerificationCrawl(256) : tree.reconcile(c.named);
    EXPECT_EQ(rowSizes(tree), diskSizes(tree.root()));
    const auto after = tree.rows();
    for (const auto& [was, is] : c.keepIdentity) {
      ASSERT_TRUE(before.contains(was) && after.contains(is)) << was << " -> " << is;
      EXPECT_EQ(after.at(is).itemID, before.at(was).itemID) << was << " -> " << is;
    }
  }
}

// A name renamed into another Unicode normalization form is another name on disk: the row takes
// the new bytes, keeps its identifier, and phones get a record of it, for a file and for a folder.
TEST(IndexReconciler, ARenameIntoAnotherNormalizationFormIsARename) {
  const std::string decomposed = "cafe\xcc\x81";  // "e" and a combining acute accent
  const std::string composed = "caf\xc3\xa9";     // the precomposed letter
  for (const std::string& kept : {decomposed + ".txt", decomposed + "/inner.txt"}) {
    SCOPED_TRACE(kept);
    IndexedTree tree({kept});
    tree.crawler().runInitialCrawl(256);
    const std::string renamed = composed + kept.substr(decomposed.size());
    const std::string top = kept.substr(0, kept.find('/'));
    const std::string renamedTop = renamed.substr(0, renamed.find('/'));
    const auto before = tree.rows();
    const std::int64_t highWater = tree.storedHighWater();
    fs::rename(tree.root() / top, tree.root() / renamedTop);

    tree.reconcile({""});
    EXPECT_EQ(rowSizes(tree), diskSizes(tree.root()));
    const auto after = tree.rows();
    ASSERT_TRUE(after.contains(renamed));
    EXPECT_EQ(after.at(renamed).itemID, before.at(kept).itemID);
    EXPECT_EQ(after.at(renamedTop).itemID, before.at(top).itemID);
    EXPECT_EQ(opsAfter(tree, highWater), std::vector<V3ChangeOp>{V3ChangeOp::updated});
  }
}

TEST(IndexReconciler, StopsLookingForNewPlacesAfterFifteenPasses) {
  int lookups = 0;
  IndexedTree tree({"a/x.txt"}, IndexedTreeOptions{.reconciler = {.currentPath = [&](std::string_view,
                                                                                    const IndexRootContext& root) {
                     // Always a folder never seen before, so every pass asks for more.
                     return std::optional<std::string>(root.path + "/z" + std::to_string(++lookups) + "/x.txt");
                   }}});
  tree.crawler().runInitialCrawl(256);
  fs::remove(tree.root() / "a/x.txt");

  const IndexBatchReport report = tree.reconcile({"a"});
  EXPECT_EQ(lookups, IndexReconciler::relocationPasses);
  EXPECT_EQ(report.deleted, 1);
}

TEST(IndexReconciler, WaitsForAMutationHoldingTheFolder) {
  IndexedTree tree({"a/"});
  tree.crawler().runInitialCrawl(256);
  writeFile(tree.root() / "a/new.txt", "n");
  const std::vector<std::string> key{tree.rows().at("a").itemID};

  tree.index().folderLocks().acquire(key);
  auto reconciled = std::async(std::launch::async, [&] { return tree.reconcile({"a"}); });
  EXPECT_TRUE(testing::eventually([&] { return tree.index().folderLocks().waitingCount() == 1; }));
  EXPECT_EQ(reconciled.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  tree.index().folderLocks().release(key);
  EXPECT_EQ(reconciled.get().created, 1);
}

TEST(IndexReconciler, ListsAFolderOnDemand) {
  IndexedTree tree({"a/"});
  tree.crawler().runInitialCrawl(256);
  indextest::makeTree(tree.root(), {"a/new/x.txt", "a/new/locked/secret.txt"});
  tree.reconcile({"a"});
  const auto rows = tree.rows();
  ASSERT_EQ(rows.at("a/new").listedAt, std::nullopt);

  tree.reconciler().listOnDemand(ItemID(rows.at("a/new").itemID));
  auto listed = tree.rows();
  EXPECT_TRUE(listed.at("a/new").listedAt.has_value());
  EXPECT_TRUE(listed.contains("a/new/x.txt"));
  EXPECT_EQ(listed.at("a/new/locked").listedAt, std::nullopt);

  // Listed meanwhile: nothing is read again.
  writeFile(tree.root() / "a/new/late.txt", "l");
  tree.reconciler().listOnDemand(ItemID(rows.at("a/new").itemID));
  EXPECT_FALSE(tree.rows().contains("a/new/late.txt"));

  const auto codeOf = [&](const ItemID& itemID) {
    try {
      tree.reconciler().listOnDemand(itemID);
    } catch (const V3Error& error) {
      return std::optional<V3ErrorCode>(error.code);
    }
    return std::optional<V3ErrorCode>();
  };
  EXPECT_EQ(codeOf(ItemID("item-unknown")), V3ErrorCode::notFound);
  EXPECT_EQ(codeOf(ItemID(listed.at("a/new/x.txt").itemID)), V3ErrorCode::notAFolder);

  // A folder that cannot be read is refused, never stamped listed with the (no) rows it has, and
  // is read the first time it is asked for once it can be.
  fs::permissions(tree.root() / "a/new/locked", fs::perms::none);
  const ItemID locked(listed.at("a/new/locked").itemID);
  EXPECT_EQ(withoutFileSystemPrivileges([&] { return codeOf(locked); }), V3ErrorCode::rootUnavailable);
  EXPECT_EQ(tree.rows().at("a/new/locked").listedAt, std::nullopt);
  fs::permissions(tree.root() / "a/new/locked", fs::perms(0755));
  EXPECT_EQ(withoutFileSystemPrivileges([&] { return codeOf(locked); }), std::nullopt);
  listed = tree.rows();
  EXPECT_TRUE(listed.at("a/new/locked").listedAt.has_value());
  EXPECT_TRUE(listed.contains("a/new/locked/secret.txt"));
}

TEST(IndexReconciler, AnswersAListOfAnUnlistedFolderFromDisk) {
  IndexedTree tree({"a/"});
  tree.crawler().runInitialCrawl(256);
  indextest::makeTree(tree.root(), {"a/new/x.txt", "a/new/y.txt"});
  tree.reconcile({"a"});
  tree.index().setFolderLister(&tree.reconciler());

  const V3ListResponse page = tree.index().list(V3ListRequest{.folderID = ItemID(tree.rows().at("a/new").itemID)});
  std::vector<std::string> names;
  for (const auto& item : page.items) names.push_back(item.name);
  EXPECT_EQ(names, (std::vector<std::string>{"x.txt", "y.txt"}));
  EXPECT_EQ(page.folder.childCount, 2);
}

TEST(IndexReconciler, RefusesToListARootItCannotRead) {
  IndexedTree tree({"x.txt"});
  fs::permissions(tree.root(), fs::perms::none);
  const ItemID root = tree.index().roots()[0].rootItemID;
  try {
    withoutFileSystemPrivileges([&] {
      tree.reconciler().listOnDemand(root);
      return 0;
    });
    ADD_FAILURE() << "an unreadable root was listed";
  } catch (const V3Error& error) {
    EXPECT_EQ(error.code, V3ErrorCode::rootUnavailable);
    EXPECT_EQ(error.itemID, root);
  }
  EXPECT_EQ(tree.rows().at("").listedAt, std::nullopt);
}

// Phones that ask again for a folder whose first listing is still under way (each once its own
// time limit passed) wait for that listing without working on the disk: they take none of the
// root's places, so that however many ask, none is refused, and each is answered once it ends.
TEST(IndexReconciler, RequestsWaitingForAnothersListingTakeNoneOfTheRootsPlaces) {
  IndexedTree tree({"a/"});
  tree.crawler().runInitialCrawl(256);
  indextest::makeTree(tree.root(), {"a/new/x.txt"});
  tree.reconcile({"a"});
  tree.index().setFolderLister(&tree.reconciler());
  const ItemID folderID(tree.rows().at("a/new").itemID);
  const std::string root = tree.index().roots()[0].path;
  const ServedDiskCalls& calls = ServedDiskCalls::shared();

  constexpr std::size_t asking = ServedDiskCalls::defaultRequestCallsPerRoot + 6;
  std::vector<std::future<std::size_t>> answers;
  {
    // As a listing under way holds it.
    const std::lock_guard listingUnderWay(tree.index().batchLock());
    for (std::size_t phone = 0; phone < asking; ++phone) {
      answers.push_back(std::async(std::launch::async, [&] {
        const ServedRequestAdmission request;
        return tree.index().list(V3ListRequest{.folderID = folderID}).items.size();
      }));
    }
    EXPECT_FALSE(testing::eventually([&] { return calls.requestCallsUnderWay(root) > 0; },
                                     std::chrono::milliseconds(300)))
        << calls.requestCallsUnderWay(root) << " waiting requests took places in the root";
    tree.reconciler().listOnDemand(folderID);
  }
  for (auto& answer : answers) {
    try {
      EXPECT_EQ(answer.get(), 1u);
    } catch (const V3Error& error) {
      ADD_FAILURE() << "a waiting request was refused: " << error.what();
    }
  }
  EXPECT_EQ(calls.requestCallsUnderWay(root), 0u);
}

}  // namespace index_reconciler_test
}  // namespace kestrova
