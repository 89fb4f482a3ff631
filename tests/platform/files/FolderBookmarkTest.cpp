/*
 * Covers three folder helpers on real directories: bookmarks that remember a folder by path,
 * device and inode, creation of missing parent folders, and measuring free space. Failures are
 * compared by errno, which a small helper takes out of the thrown system error.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "support/TemporaryFolder.h"
#include "platform/files/FolderBookmark.h"
#include "platform/files/FolderMaker.h"
#include "platform/files/VolumeSpace.h"

namespace kestrova {
namespace folder_bookmark_test {

using testing::TemporaryFolder;

// Returns 0 when the action does not throw. An exception of another type passes through and fails
// the test.
int errorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::system_error& failure) {
    return failure.code().value();
  }
  return 0;
}

TEST(FolderBookmark, ResolvesToTheSameFolderAndNoticesAReplacement) {
  TemporaryFolder home;
  const auto folder = home / "Photos";
  std::filesystem::create_directory(folder);
  const Bytes bookmark = FolderBookmark::make(folder).encoded();
  EXPECT_EQ(textOf(bookmark).find("{\"device\":"), 0u);

  auto resolution = FolderBookmark::resolve(bookmark);
  EXPECT_EQ(resolution.path, folder.string());
  EXPECT_FALSE(resolution.stale);

  // Another folder now stands at the path: it resolves, but stale.
  std::filesystem::rename(folder, home / "Moved");
  // The first folder was moved, not removed, so its inode stays in use and the new folder must get
  // a different one. That difference is what makes the bookmark stale.
  std::filesystem::create_directory(folder);
  resolution = FolderBookmark::resolve(bookmark);
  EXPECT_EQ(resolution.path, folder.string());
  EXPECT_TRUE(resolution.stale);

  std::filesystem::remove(folder);
  EXPECT_EQ(errorOf([&] { FolderBookmark::resolve(bookmark); }), ENOENT);
  std::ofstream(folder) << "a file";
  EXPECT_EQ(errorOf([&] { FolderBookmark::resolve(bookmark); }), ENOTDIR);
  EXPECT_EQ(errorOf([&] { FolderBookmark::make(folder); }), ENOTDIR);
}

TEST(FolderBookmark, RefusesDataThatIsNotABookmark) {
  // The last two name a folder that normally exists, so the refusal has to come from the missing
  // or negative numbers.
  for (const char* data : {"", "not json", "{\"path\":\"relative\",\"device\":1,\"inode\":2}", "{\"path\":\"/tmp\"}",
                           "{\"path\":\"/tmp\",\"device\":-1,\"inode\":2}"}) {
    EXPECT_EQ(errorOf([&] { FolderBookmark::resolve(bytesOf(data)); }), EINVAL) << data;
  }
}

TEST(FolderMaker, CreatesMissingFoldersPrivatelyAndLeavesExistingOnes) {
  TemporaryFolder home;
  ::chmod(home.path().c_str(), 0755);
  // The mode must reach each folder created on the way, not just the last, and the trailing slash
  // must do no harm.
  FolderMaker::createWithParents(home / "a/b/c/", 0700);
  for (const char* created : {"a", "a/b", "a/b/c"}) EXPECT_EQ(testing::permissionsOf(home / created), 0700u) << created;
  EXPECT_EQ(testing::permissionsOf(home.path()), 0755u);
  FolderMaker::createWithParents(home / "a/b", 0700);  // existing: no error

  home.write("file", "x");
  // A regular file in the middle of the path cannot act as a parent.
  EXPECT_EQ(errorOf([&] { FolderMaker::createWithParents(home / "file/sub", 0700); }), ENOTDIR);
}

TEST(VolumeSpace, MeasuresAMissingFolderOnItsNearestAncestor) {
  TemporaryFolder home;
  const auto existing = VolumeSpace::availableBytes(home.path());
  ASSERT_TRUE(existing);
  EXPECT_GT(*existing, 0);
  // The path runs through missing folders and a `..`, which the kernel could not resolve as it
  // stands.
  EXPECT_TRUE(VolumeSpace::availableBytes(home / "not/yet/there/../made"));
}

}  // namespace folder_bookmark_test
}  // namespace kestrova
