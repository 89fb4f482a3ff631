#include <gtest/gtest.h>
#include <sys/stat.h>

#include "IndexTestSupport.h"
#include "agent/index/IndexRootContext.h"
#include "agent/index/SQLiteItemIndex.h"

namespace kestrova {
namespace index_root_context_test {

using indextest::ScratchFolder;
using Components = std::optional<std::vector<std::string>>;

TEST(IndexRootContext, FindsPathsBelowTheRootAndOnlyThere) {
  ScratchFolder folder;
  const auto real = folder.folder("Photos");
  std::filesystem::create_directory_symlink(real, folder / "Linked");
  const auto root = IndexRootContext::make(folder / "Linked/", 0);
  EXPECT_EQ(root.path, (folder / "Linked").string());
  EXPECT_EQ(root.realPath, real.string());
  EXPECT_EQ(root.displayName, "Linked");
  EXPECT_EQ(IndexRootContext::make("/", 0).displayName, "/");

  const std::string base = root.path;
  struct Case {
    std::string path;
    Components expected;
  };
  const Case cases[] = {
      {base, std::vector<std::string>{}},
      {base + "/a//b/", std::vector<std::string>{"a", "b"}},
      {real.string() + "/c", std::vector<std::string>{"c"}},  // through the resolved path
      {real.string(), std::vector<std::string>{}},
      {base + "2/a", std::nullopt},  // a sibling sharing the name's first letters
      {real.string() + "2", std::nullopt},
      {"/elsewhere", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(root.relativeComponents(c.path), c.expected) << c.path;
  EXPECT_EQ(root.urlFor({"a", "b.txt"}), folder / "Linked/a/b.txt");
}

TEST(IndexRootContext, KeysDiskObjectsByVolumeAndInode) {
  ScratchFolder folder;
  const auto root = IndexRootContext::make(folder.folder("Root"), 0);
  struct stat info {};
  ASSERT_EQ(::lstat(root.path.c_str(), &info), 0);
  EXPECT_EQ(root.device, info.st_dev);
  if (root.volumeUUID) {
    EXPECT_EQ(root.volumeKey, *root.volumeUUID);
  } else {
    EXPECT_EQ(root.volumeKey, "dev" + std::to_string(info.st_dev));
  }
  EXPECT_EQ(root.fileKey(root.device, 42), root.volumeKey + ":42");
  EXPECT_EQ(root.fileKey(root.device + 1, 42), "dev" + std::to_string(root.device + 1) + ":42");
}

// An index handed its roots' contexts, made where a served disk may hang, takes them as they are:
// its construction looks at no root folder (this one does not even exist), and each context takes
// its place among the roots.
TEST(IndexRootContext, AnIndexHandedItsRootsContextsTakesThemAsTheyAre) {
  ScratchFolder folder;
  const std::filesystem::path nowhere = folder / "not-there";
  const std::filesystem::path elsewhere = folder / "neither";
  IndexRootContext first = IndexRootContext::make(nowhere, 7);
  first.device = 4242;
  first.volumeKey = "dev4242";
  first.modifiedSeconds = 1'234'567;
  IndexRootContext second = IndexRootContext::make(elsewhere, 9);
  second.modifiedSeconds = 7'654'321;
  auto configuration = indextest::configurationFor(folder / "index.sqlite", {nowhere, nowhere, elsewhere});
  configuration.rootContexts = {first, first, second};

  SQLiteItemIndex index(std::move(configuration));
  ASSERT_EQ(index.roots().size(), 2u);  // the second naming of a root adds nothing
  EXPECT_EQ(index.roots()[0].index, 0);
  EXPECT_EQ(index.roots()[0].device, 4242u);
  EXPECT_EQ(index.roots()[0].volumeKey, "dev4242");
  EXPECT_EQ(index.roots()[1].index, 1);
  EXPECT_EQ(indextest::rowOf(index, index.roots()[0].rowID).mtime, 1'234'567);
  EXPECT_EQ(indextest::rowOf(index, index.roots()[1].rowID).mtime, 7'654'321);
}

}  // namespace index_root_context_test
}  // namespace kestrova
