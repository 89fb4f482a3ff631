#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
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

// A link is judged by who owns it when it is stepped on, never by what its name was recorded as:
// the walker's own user's links and root's are followed, another user's never, at first sight, renamed
// over a link recorded before, or put where a folder was; the refusal names the link and its owner
// and leaves the name's record as it was.
TEST(PathShape, FollowsOnlyTheLinksOfItsOwnUserOrRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "links of several owners need lchown, which needs root";
  constexpr uid_t own = 4242;
  constexpr uid_t other = 65534;
  // What stands at "road": a folder, or a link owned by `owner` whose text is `to`.
  struct Road {
    bool folder;
    uid_t owner;
    const char* to;
  };
  const Road aFolder{true, 0, nullptr};
  struct Case {
    const char* what;
    std::optional<Road> before;  // walked first, when given
    Road now;
    const char* reached;      // the folder opened, below the base; nothing: refused
    const char* refusedLink;  // with a refusal: the link named, below the base
  };
  const Case cases[] = {
      {"the user's own link, first seen", std::nullopt, {false, own, "target"}, "target", nullptr},
      {"root's link, first seen", std::nullopt, {false, 0, "target"}, "target", nullptr},
      {"another's link, first seen", std::nullopt, {false, other, "target"}, nullptr, "road"},
      {"the user's link pointed elsewhere by the user", Road{false, own, "target"}, {false, own, "elsewhere"},
       "elsewhere", nullptr},
      {"the user's link renamed over by another's", Road{false, own, "target"}, {false, other, "elsewhere"}, nullptr,
       "road"},
      {"another's link renamed over by the user's", Road{false, other, "elsewhere"}, {false, own, "target"}, "target",
       nullptr},
      {"a folder replaced by another's link", aFolder, {false, other, "target"}, nullptr, "road"},
      {"the user's link leading through another's", std::nullopt, {false, own, "hop"}, nullptr, "hop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const testing::TemporaryFolder folder;
    const fs::path base = fs::canonical(folder.path());
    folder.folder("target");
    folder.folder("elsewhere");
    fs::create_directory_symlink("target", base / "hop");
    ASSERT_EQ(::lchown((base / "hop").c_str(), other, other), 0);
    const fs::path road = base / "road";
    // As `ln -s` beside and `mv -T` over it would: the name keeps no inode of its own.
    const auto put = [&](const Road& what) {
      if (fs::is_directory(fs::symlink_status(road))) fs::rename(road, base / "road.away");
      if (what.folder) {
        fs::create_directory(road);
        return;
      }
      fs::create_directory_symlink(what.to, base / "road.new");
      ASSERT_EQ(::lchown((base / "road.new").c_str(), what.owner, what.owner), 0);
      fs::rename(base / "road.new", road);
    };

    PathShape shape(own);
    if (c.before) {
      put(*c.before);
      shape.open(road);
    }
    const std::string refusedName = c.refusedLink ? (base / c.refusedLink).string() : std::string();
    const std::optional<PathShape::Kind> recordedBefore = shape.kindOf(refusedName);
    put(c.now);
    const auto opened = shape.open(road);
    if (c.reached) {
      ASSERT_TRUE(opened.opened()) << opened.why();
      EXPECT_EQ(inodeOf(opened.folder.get()), inodeOf(base / c.reached));
      continue;
    }
    EXPECT_FALSE(opened.opened());
    EXPECT_EQ(opened.error, EACCES);
    EXPECT_EQ(opened.changedName, refusedName);
    EXPECT_EQ(opened.linkOwner, std::optional<uid_t>(other));
    EXPECT_EQ(opened.why(), refusedName + " is a symbolic link owned by another user (uid 65534)");
    EXPECT_EQ(shape.kindOf(refusedName), recordedBefore) << "a refused link changed the record of its name";
  }
}

}  // namespace path_shape_test
}  // namespace kestrova
