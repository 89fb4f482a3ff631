#include <gtest/gtest.h>
#include <sys/stat.h>

#include "IndexTestSupport.h"
#include "agent/index/IndexRootContext.h"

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

}  // namespace index_root_context_test
}  // namespace kestrova
