/*
 * Checks how paths for indexed items are kept inside their served root, using real folders and
 * symbolic links in a temporary folder. Two table tests cover the path rules alone: whether a path
 * resolves inside a root, and whether each step below the root is a real folder. The other tests
 * drive V3OriginPaths over a CountingItemIndex, whose roots, paths and failure they set directly
 * and whose helloCalls shows when the roots are fetched again. The nested-root test also uses the
 * shared RootDirectories, which it empties at its end.
 */
#include "agent/v3/V3OriginPaths.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "CountingItemIndex.h"
#include "agent/server/LanFileAPIServer.h"
#include "platform/files/RootDirectories.h"
#include "support/TemporaryFolder.h"

namespace kestrova {
namespace v3_origin_paths_test {

using testing::CountingItemIndex;
using testing::TemporaryFolder;

namespace fs = std::filesystem;

// A served root "Café" (spelled precomposed on disk) beside a folder outside it and a sibling whose
// name starts with the root's:
//   Café/docs/a.txt   Café/inner -> docs   Café/escape -> ../outside   Café/docs/up -> ../../outside
//   outside/        Café-longer/        rootlink -> Café
struct ServedTree {
  // Must stay the first member: the initializers of root and outside call it, and it has to
  // outlive the paths below it.
  TemporaryFolder folder;
  const fs::path root = folder.folder("Caf\xC3\xA9");
  const fs::path outside = folder.folder("outside");

  ServedTree() {
    // Has to come before the links, since docs/up can only be created once docs exists.
    folder.write("Caf\xC3\xA9/docs/a.txt", "a");
    folder.folder("Caf\xC3\xA9-longer");
    // A relative target is resolved from the folder that holds the link, not from the working
    // directory. That is why escape needs one step up to reach outside, and docs/up needs two.
    fs::create_directory_symlink("docs", root / "inner");
    fs::create_directory_symlink("../outside", root / "escape");
    fs::create_directory_symlink("../../outside", root / "docs" / "up");
    fs::create_directory_symlink(root, folder / "rootlink");
  }
};

// Links are followed on both sides before comparing. A path that does not exist is judged by the
// nearest part that does: escape/new/deeper ends up below outside and is refused, while
// new/deeper/file ends up below the root and is accepted.
TEST(LanFileAPIServerResolvesInside, FollowsLinksAndJudgesMissingPathsByTheirAncestor) {
  ServedTree tree;
  const fs::path& root = tree.root;
  // An e followed by a combining acute accent, where the root's name holds the single precomposed
  // letter. The two look alike but differ in bytes.
  const std::string decomposedRootName = "Cafe\xCC\x81";
  // Needs a file system that keeps both spellings apart. Where they count as one name, this would
  // write into the served root and the twin cases below would not hold.
  tree.folder.write(decomposedRootName + "/secret", "s");
  fs::create_directory_symlink(tree.folder / decomposedRootName, root / "twin");
  struct Case {
    const char* name;
    fs::path candidate;
    fs::path root;
    bool inside;
  };
  // The longer-named siblings rule out a plain text prefix test, as "Café-longer" begins with
  // "Café". A root that does not exist contains nothing, even when the candidate itself exists.
  const Case cases[] = {
      {"the root itself", root, root, true},
      {"a file", root / "docs" / "a.txt", root, true},
      {"a link to a folder inside", root / "inner" / "a.txt", root, true},
      {"a link out of the root", root / "escape", root, false},
      {"a missing path under a link out", root / "escape" / "new" / "deeper", root, false},
      {"a nested link out", root / "docs" / "up", root, false},
      {"a missing path", root / "new" / "deeper" / "file", root, true},
      {"dot-dot steps that stay", root / "docs" / ".." / "docs" / "a.txt", root, true},
      {"dot-dot steps that leave", root / ".." / "outside", root, false},
      {"a sibling with a longer name", tree.folder / "Caf\xC3\xA9-longer", root, false},
      {"a missing sibling with a longer name", tree.folder / "Caf\xC3\xA9-longer" / "x", root, false},
      {"a root that is a link", root / "docs", tree.folder / "rootlink", true},
      {"through the linked root", tree.folder / "rootlink" / "docs", root, true},
      // On a file system that keeps names as given, the other spelling of the root's name is
      // another folder: creating below it would write beside the root.
      {"below the root's decomposed twin", tree.folder / decomposedRootName / "new", root, false},
      {"a link into the root's decomposed twin", root / "twin" / "secret", root, false},
      {"a root that does not exist", root / "docs", tree.folder / "gone", false},
      {"a trailing separator", root / "docs" / "", root, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LanFileAPIServer::resolvesInside(c.candidate, c.root), c.inside) << c.name;
  }
}

// Stricter than resolvesInside: a link is refused even when it leads to a folder inside the root,
// and the last step must be a folder too. The root itself is exempt, so a root that is a link is
// accepted.
TEST(V3OriginPathsChain, EveryStepBelowTheRootMustBeARealFolder) {
  ServedTree tree;
  const fs::path& root = tree.root;
  struct Case {
    const char* name;
    fs::path url;
    fs::path root;
    bool real;
  };
  // The candidate is cleaned of dot-dot steps before its steps are looked at, so docs/../docs
  // counts as docs. outside is a real folder, yet it fails for not being below the root.
  const Case cases[] = {
      {"the root itself", root, root, true},
      {"a folder", root / "docs", root, true},
      {"a link to a folder inside", root / "inner", root, false},
      {"through a link", root / "inner" / "sub", root, false},
      {"a file", root / "docs" / "a.txt", root, false},
      {"a missing step", root / "missing", root, false},
      {"a root that is a link, against itself", tree.folder / "rootlink", tree.folder / "rootlink", true},
      {"below a root that is a link", tree.folder / "rootlink" / "docs", tree.folder / "rootlink", true},
      {"not below the root", tree.outside, root, false},
      {"a sibling with a longer name", tree.folder / "Caf\xC3\xA9-longer", root, false},
      {"standardized first", root / "docs" / ".." / "docs", root, true},
  };
  for (const auto& c : cases) EXPECT_EQ(V3OriginPaths::isRealDirectoryChain(c.url, c.root), c.real) << c.name;
}

// The ID serves as the name as well, and the tests use the same text as the key in index->paths,
// which ties a record to its place on disk.
V3ItemRecord record(const char* id, V3ItemKind kind, const char* rootID = "r1") {
  return V3ItemRecord{.itemID = ItemID(id), .parentID = ItemID("root-item"), .rootID = RootID(rootID), .name = id,
                      .kind = kind};
}

V3Root servedRoot(const char* rootID, const char* rootItemID) {
  return V3Root{.rootID = RootID(rootID), .rootItemID = ItemID(rootItemID), .displayName = rootID,
                .nameRules = V3NameRules::apfsDefault(V3NameRules::defaultExcludedDirectoryNames())};
}

// Returns the V3Error that the call threw, or nothing if it finished. An empty optional never
// equals a V3Error, so a call that wrongly succeeds fails the comparison. Exceptions of other
// types pass through to the test.
std::optional<V3Error> failureOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const V3Error& error) {
    return error;
  }
  return std::nullopt;
}

// paths and the test share one index, so a change to index->roots or index->paths during a test is
// what the next fetch sees.
struct V3OriginPathsOverTree : ::testing::Test {
  ServedTree tree;
  std::shared_ptr<CountingItemIndex> index = std::make_shared<CountingItemIndex>();
  V3OriginPaths paths{index};

  // "new" points to a file that is not on disk, and "inner" and "escape" to links, one leading to
  // docs and one out of the root.
  V3OriginPathsOverTree() {
    index->roots = {servedRoot("r1", "root-item")};
    index->paths = {{"root-item", tree.root},
                    {"docs", tree.root / "docs"},
                    {"a", tree.root / "docs" / "a.txt"},
                    {"inner", tree.root / "inner"},
                    {"escape", tree.root / "escape"},
                    {"new", tree.root / "docs" / "not-yet"}};
  }
};

TEST_F(V3OriginPathsOverTree, ItemsAndFoldersStayInsideTheirRoot) {
  EXPECT_EQ(paths.itemURL(record("a", V3ItemKind::file)), tree.root / "docs" / "a.txt");
  // A path with nothing on disk is still answered, as long as it would lie inside the root.
  EXPECT_EQ(paths.itemURL(record("new", V3ItemKind::file)), tree.root / "docs" / "not-yet");
  EXPECT_EQ(paths.folderURL(record("docs", V3ItemKind::folder)), tree.root / "docs");
  EXPECT_EQ(paths.folderURL(record("docs", V3ItemKind::package)), tree.root / "docs");
  EXPECT_EQ(paths.folderURL(record("root-item", V3ItemKind::folder)), tree.root);

  // A folder reached through a link to another folder of the root is an item, not a place to write.
  EXPECT_EQ(paths.itemURL(record("inner", V3ItemKind::folder)), tree.root / "inner");
  EXPECT_EQ(failureOf([&] { paths.folderURL(record("inner", V3ItemKind::folder)); }), V3Error::notFound(ItemID("inner")));

  // The link out of the root is reported exactly like an item that the index does not hold.
  EXPECT_EQ(failureOf([&] { paths.itemURL(record("escape", V3ItemKind::folder)); }), V3Error::notFound(ItemID("escape")));
  EXPECT_EQ(failureOf([&] { paths.folderURL(record("a", V3ItemKind::file)); }),
            V3Error(V3ErrorCode::notAFolder, ItemID("a")));
  // The index's own answer for an item it does not hold passes unchanged.
  EXPECT_EQ(failureOf([&] { paths.itemURL(record("unknown", V3ItemKind::file)); }), V3Error::notFound(ItemID("unknown")));
  // All the calls above share the one fetch made by the first; refusals for an item do not cause
  // another.
  EXPECT_EQ(index->helloCalls, 1);
}

TEST_F(V3OriginPathsOverTree, RootsAreFetchedOnAMissAndKeptUntilTheNext) {
  EXPECT_EQ(paths.root(RootID("r1")).rootItemID, ItemID("root-item"));
  EXPECT_EQ(index->helloCalls, 1);

  // Added after the first lookup: found on its first use, with one more hello.
  const auto second = tree.folder.folder("second");
  index->roots.push_back(servedRoot("r2", "second-item"));
  index->paths["second-item"] = second;
  index->paths["s"] = second / "s.txt";
  EXPECT_EQ(paths.itemURL(record("s", V3ItemKind::file, "r2")), second / "s.txt");
  EXPECT_EQ(index->helloCalls, 2);

  // An identifier the index does not list: one fresh hello, then rootUnavailable.
  EXPECT_EQ(failureOf([&] { paths.root(RootID("r9")); }), V3Error(V3ErrorCode::rootUnavailable));
  EXPECT_EQ(index->helloCalls, 3);

  // Dropped by the index: still answered from the map until some miss replaces it.
  index->roots = {servedRoot("r2", "second-item")};
  EXPECT_EQ(paths.root(RootID("r1")).rootItemID, ItemID("root-item"));
  EXPECT_EQ(index->helloCalls, 3);
  // r8 is missing, so the fourth hello replaces the map with one that holds r2 alone. r1 is
  // therefore missing on the next line and costs the fifth hello, which does not list it either.
  EXPECT_EQ(failureOf([&] { paths.root(RootID("r8")); }), V3Error(V3ErrorCode::rootUnavailable));
  EXPECT_EQ(failureOf([&] { paths.root(RootID("r1")); }), V3Error(V3ErrorCode::rootUnavailable));
  EXPECT_EQ(index->helloCalls, 5);
}

TEST_F(V3OriginPathsOverTree, TheFirstOfTwoRootsWithOneIdentifierWinsAndHelloErrorsPass) {
  // Set before the first lookup, because paths would otherwise answer from roots it already holds.
  index->roots = {servedRoot("r1", "root-item"), servedRoot("r1", "other-item")};
  EXPECT_EQ(paths.root(RootID("r1")).rootItemID, ItemID("root-item"));

  // paths already knows r1 and would answer without a hello; a new object has to ask, and so meets
  // the failure.
  V3OriginPaths fresh(index);
  index->failure = std::make_exception_ptr(V3Error(V3ErrorCode::internalError, std::nullopt, "busy"));
  EXPECT_EQ(failureOf([&] { fresh.root(RootID("r1")); }), V3Error(V3ErrorCode::internalError, std::nullopt, "busy"));
  // The test does not reset the failure, so it is thrown for one hello only. The failed fetch
  // leaves nothing behind that would block the next one.
  EXPECT_EQ(fresh.root(RootID("r1")).rootItemID, ItemID("root-item"));
}

// Served roots "outer" and "outer/inner", the inner folder then replaced by a file of the outer
// root: the outer root's item at that path is its own, the inner root's items are refused.
TEST(V3OriginPathsNested, AnInnerRootAwayIsRefusedWhereTheOuterRootServesItsOwnFile) {
  TemporaryFolder folder;
  const fs::path outer = folder.folder("outer");
  const fs::path inner = folder.folder("outer/inner");
  folder.write("outer/inner/x.txt", "x");
  RootDirectories::shared().hold({outer.string(), inner.string()});
  const auto index = std::make_shared<CountingItemIndex>();
  index->roots = {servedRoot("r1", "outer-item"), servedRoot("r2", "inner-item")};
  // "inner-item" and "file" share one path. The root ID in the record decides which root the path
  // is checked against.
  index->paths = {{"outer-item", outer}, {"inner-item", inner}, {"file", inner}, {"x", inner / "x.txt"}};
  V3OriginPaths paths(index);
  EXPECT_EQ(paths.itemURL(record("x", V3ItemKind::file, "r2")), inner / "x.txt");

  // The folder has to go first, since a file cannot be written where a folder stands.
  fs::remove_all(inner);
  folder.write("outer/inner", "the outer root's file");
  RootDirectories::shared().hold({outer.string(), inner.string()});
  // The same path gives two outcomes: it is a file of r1 and is answered, while r2 has lost its
  // folder and everything asked of it is rootUnavailable rather than notFound.
  EXPECT_EQ(paths.itemURL(record("file", V3ItemKind::file, "r1")), inner);
  EXPECT_EQ(failureOf([&] { paths.itemURL(record("x", V3ItemKind::file, "r2")); }),
            V3Error(V3ErrorCode::rootUnavailable));
  EXPECT_EQ(failureOf([&] { V3OriginPaths::checkRootInPlace(inner); }), V3Error(V3ErrorCode::rootUnavailable));
  // The held list is shared beyond this test, so the paths of this temporary folder are taken out
  // again.
  RootDirectories::shared().hold({});
}

}  // namespace v3_origin_paths_test
}  // namespace kestrova
