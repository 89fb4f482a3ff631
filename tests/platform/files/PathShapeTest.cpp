#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "platform/files/PathShape.h"
#include "support/TemporaryFolder.h"

namespace kestrova {
namespace path_shape_test {

namespace fs = std::filesystem;

// The inode of what `opened` holds, or of `path` as the kernel resolves it: the checker's own look.
ino_t inodeOf(int fd) {
  struct stat info {};
  return ::fstat(fd, &info) == 0 ? info.st_ino : 0;
}
ino_t inodeOf(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// A link's text is resolved as the kernel would, relative ones and ".." included, and every name on
// the way is recorded by where it was reached.
TEST(PathShape, FollowsLinksAsTheKernelDoesAndRecordsEachNameOnTheWay) {
  const testing::TemporaryFolder folder;
  // The temporary folder's own path may run through links: compare with what it resolves to.
  const fs::path base = fs::canonical(folder.path());
  folder.write("disk/photos/mark", "m");
  folder.folder("home");
  fs::create_directory_symlink("../disk/photos", base / "home" / "pictures");
  fs::create_directory_symlink("home", base / "alias");

  PathShape shape;
  const auto opened = shape.open(base / "alias" / "pictures");
  ASSERT_TRUE(opened.opened()) << opened.why();
  EXPECT_EQ(inodeOf(opened.folder.get()), inodeOf(base / "disk/photos"));
  EXPECT_EQ(shape.kindOf((base / "alias").string()), PathShape::Kind::link);
  EXPECT_EQ(shape.kindOf((base / "home/pictures").string()), PathShape::Kind::link);
  EXPECT_EQ(shape.kindOf((base / "disk/photos").string()), PathShape::Kind::folder);
  EXPECT_FALSE(shape.kindOf((base / "alias/pictures").string())) << "a name is recorded where it was reached";

  // A folder on the target's path swapped for a link: refused, naming it.
  fs::rename(base / "disk", base / "disk.away");
  fs::create_directory_symlink("disk.away", base / "disk");
  const auto swapped = shape.open(base / "alias" / "pictures");
  EXPECT_FALSE(swapped.opened());
  EXPECT_EQ(swapped.error, ELOOP);
  EXPECT_EQ(swapped.changedName, (base / "disk").string());

  // Nothing there, or a file: the errno of the step.
  fs::remove(base / "disk");
  EXPECT_EQ(shape.open(base / "alias" / "pictures").error, ENOENT);
  fs::rename(base / "disk.away", base / "disk");
  folder.write("file", "f");
  EXPECT_EQ(shape.open(base / "file").error, ENOTDIR);
  EXPECT_EQ(shape.open("relative/path").error, EINVAL);

  // A loop of links ends.
  fs::create_directory_symlink("loop-b", base / "loop-a");
  fs::create_directory_symlink("loop-a", base / "loop-b");
  EXPECT_EQ(shape.open(base / "loop-a").error, ELOOP);
}

// A real folder in a link's place is walked as a folder and counts as one from then on, also when
// learnt by a copy walked apart: a link put back later is refused.
TEST(PathShape, AFolderInALinksPlaceCountsAsAFolderFromThenOn) {
  const testing::TemporaryFolder folder;
  const fs::path base = fs::canonical(folder.path());
  folder.folder("target");
  fs::create_directory_symlink(base / "target", base / "root");
  PathShape shape;
  ASSERT_TRUE(shape.open(base / "root").opened());

  PathShape walkedApart = shape;
  fs::remove(base / "root");
  folder.folder("root/new");
  ASSERT_TRUE(walkedApart.open(base / "root" / "new").opened());
  shape.absorb(walkedApart);
  EXPECT_EQ(shape.kindOf((base / "root").string()), PathShape::Kind::folder);
  EXPECT_EQ(shape.kindOf((base / "root/new").string()), PathShape::Kind::folder);

  fs::remove_all(base / "root");
  fs::create_directory_symlink(base / "target", base / "root");
  EXPECT_EQ(shape.open(base / "root").changedName, (base / "root").string());
}

}  // namespace path_shape_test
}  // namespace kestrova
