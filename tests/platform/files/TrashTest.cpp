/*
 * Moves files and folders into a trash and checks the two things each move leaves: the item under
 * "files" and a ".trashinfo" record of its old path under "info". The tests work in temporary
 * folders and pass in one fixed deletion date, so a record can be compared whole. They differ in
 * where the item lies: on the home trash's own file system, on a tmpfs mounted by a fixture, or on
 * another device simulated by a subclass that overrides the device, mount trash and rename steps.
 * Failed moves must leave the item in place and no record behind.
 */
#include "platform/files/Trash.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>

#include "support/TemporaryFolder.h"

namespace kestrova {
namespace trash_test {

namespace fs = std::filesystem;
using testing::readFile;
using testing::TemporaryFolder;

const Date deletedAt = dates::fromWholeSeconds(1'750'000'000);

// Goes through the machine's own time zone, because the record holds local time; a literal text
// would match in one zone only.
std::string localText(Date date) {
  const std::time_t seconds = dates::wholeSecondsSince1970(date);
  std::tm parts{};
  ::localtime_r(&seconds, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
  return text;
}

TEST(TrashInfo, PathIsPercentEncodedAndTheDateLocal) {
  // Slashes and dots stay, a space becomes %20 and the percent sign itself %25. The accented
  // letter is two UTF-8 bytes, each encoded on its own as %C3%A9.
  EXPECT_EQ(Trash::trashInfo("/home/u/My Docs/100%/caf\xC3\xA9 (1).txt", deletedAt),
            "[Trash Info]\nPath=/home/u/My%20Docs/100%25/caf%C3%A9%20%281%29.txt\nDeletionDate=" +
                localText(deletedAt) + "\n");
  // Attempt 1 keeps the name. Later attempts put their number before the last extension, so
  // "a.tar.gz" at attempt 3 gives "a.tar 3.gz". The leading dot of ".bashrc" starts no extension,
  // so the number goes at the end.
  const struct {
    std::string name;
    int attempt;
    std::string expected;
  } names[] = {{"notes.txt", 1, "notes.txt"}, {"notes.txt", 2, "notes 2.txt"}, {"a.tar.gz", 3, "a.tar 3.gz"},
               {"Docs", 2, "Docs 2"},         {".bashrc", 2, ".bashrc 2"}};
  for (const auto& entry : names) EXPECT_EQ(Trash::candidateName(entry.name, entry.attempt), entry.expected);
}

TEST(HomeTrash, AnItemReachedThroughAHeldFolderIsMovedFromThatFolderAndRecordedByItsRealPath) {
  TemporaryFolder home;
  const fs::path trash = home / "data" / "Trash";
  Trash bin(trash, ::geteuid());
  home.write("served/report.txt", "ours");
  home.write("outside/report.txt", "not ours");
  // The descriptor stays bound to the folder itself, whatever later happens to its path.
  const int folder = ::open((home / "served").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  // The folder moves away and its old path becomes a link elsewhere once it is held.
  fs::rename(home / "served", home / "moved");
  fs::create_directory_symlink(home / "outside", home / "served");

  // The path leads through the descriptor to the renamed folder. Resolving the old name again
  // would follow the new link and take the file in "outside".
  bin.moveToTrash(fs::path("/proc/self/fd") / std::to_string(folder) / "report.txt", deletedAt);
  ::close(folder);

  EXPECT_EQ(readFile(trash / "files" / "report.txt"), "ours");
  EXPECT_FALSE(fs::exists(home / "moved" / "report.txt"));
  EXPECT_EQ(readFile(home / "outside" / "report.txt"), "not ours");
  // The record must name the folder's present path, since a "/proc/self/fd" path means nothing
  // once the descriptor is closed.
  EXPECT_NE(readFile(trash / "info" / "report.txt.trashinfo").find("Path=" + Trash::percentEncoded((home / "moved").string()) + "/report.txt\n"),
            std::string::npos);
}

TEST(HomeTrash, ItemsArriveWithInfoAndClashingNamesAreSuffixed) {
  TemporaryFolder home;
  const fs::path trash = home / "data" / "Trash";
  Trash bin(trash, ::geteuid());
  const fs::path first = home.write("a/notes.txt", "first");
  const fs::path second = home.write("b/notes.txt", "second");
  home.write("a/folder/inside.txt", "inside");

  EXPECT_EQ(bin.moveToTrash(first, deletedAt), trash / "files" / "notes.txt");
  // Both items are called "notes.txt", so the second falls to attempt 2 instead of replacing the
  // first.
  EXPECT_EQ(bin.moveToTrash(second, deletedAt), trash / "files" / "notes 2.txt");
  EXPECT_EQ(bin.moveToTrash(home / "a" / "folder", deletedAt), trash / "files" / "folder");

  EXPECT_FALSE(fs::exists(first));
  EXPECT_EQ(readFile(trash / "files" / "notes.txt"), "first");
  EXPECT_EQ(readFile(trash / "files" / "notes 2.txt"), "second");
  EXPECT_EQ(readFile(trash / "files" / "folder" / "inside.txt"), "inside");
  // The record's file name follows the suffixed name, which pairs it with its item, while the path
  // inside keeps the unsuffixed original.
  EXPECT_EQ(readFile(trash / "info" / "notes 2.txt.trashinfo"),
            Trash::trashInfo(second.string(), deletedAt)) << "the original path, absolute";
  EXPECT_TRUE(fs::exists(trash / "info" / "folder.trashinfo"));
  struct stat info {};
  ASSERT_EQ(::stat((trash / "files").c_str(), &info), 0);
  // Only the owner may enter, as trashed items could otherwise be reached by users who had no
  // access to them before.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST(HomeTrash, LinksGoThemselvesAndMissingItemsFail) {
  TemporaryFolder home;
  Trash bin(home / "Trash", ::geteuid());
  const fs::path target = home.write("target.txt", "kept");
  fs::create_symlink(target, home / "link");
  // The link is moved, not followed: its target keeps its place and content.
  bin.moveToTrash(home / "link", deletedAt);
  EXPECT_TRUE(fs::is_symlink(home / "Trash" / "files" / "link"));
  EXPECT_EQ(readFile(target), "kept");

  try {
    bin.moveToTrash(home / "missing", deletedAt);
    // Reached only if the move returns; the missing item has to surface as a system_error carrying
    // ENOENT.
    FAIL() << "nothing to trash";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), ENOENT);
  }
  EXPECT_FALSE(fs::exists(home / "Trash" / "info" / "missing.trashinfo")) << "no info without an item";
}

// A tmpfs of its own, so the items lie on another file system than the home trash. Needs root.
class MountTrash : public ::testing::Test {
 protected:
  // A skip here also skips the test body, but TearDown still runs, hence the flag set only after
  // the mount succeeded.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
    mount_ = home_.folder("mnt");
    if (::mount("tmpfs", mount_.c_str(), "tmpfs", 0, "size=4m,mode=0755") != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    }
    mounted_ = true;
  }
  void TearDown() override {
    // Runs before the fixture's members are destroyed, so the mount is gone from the folder by
    // then. MNT_DETACH takes it out of the tree even if something on it is still open.
    if (mounted_) ::umount2(mount_.c_str(), MNT_DETACH);
  }

  // Must stay declared before bin_, whose initializer builds its path from it.
  TemporaryFolder home_;
  fs::path mount_;
  bool mounted_ = false;
  Trash bin_{home_ / "data" / "Trash", ::geteuid()};
};

TEST_F(MountTrash, ItemsGoToTheMountsOwnTrashWithRelativePaths) {
  fs::create_directories(mount_ / "deep");
  std::ofstream(mount_ / "deep" / "a.txt") << "on tmpfs";
  EXPECT_EQ(Trash::topDirectory(mount_ / "deep"), mount_);

  const std::string uid = std::to_string(::geteuid());
  const fs::path own = mount_ / (".Trash-" + uid);
  EXPECT_EQ(bin_.moveToTrash(mount_ / "deep" / "a.txt", deletedAt), own / "files" / "a.txt");
  // The path is relative to the top of the mount, so the record still holds when the volume is
  // mounted elsewhere.
  EXPECT_EQ(readFile(own / "info" / "a.txt.trashinfo"), Trash::trashInfo("deep/a.txt", deletedAt));
  EXPECT_FALSE(fs::exists(home_ / "data" / "Trash" / "files" / "a.txt"));

  // A shared ".Trash" counts only when it is a real, sticky folder.
  fs::create_directory(mount_ / ".Trash");
  std::ofstream(mount_ / "b.txt") << "b";
  // The new ".Trash" has no sticky bit, so the item still goes to the user's own ".Trash-" folder.
  EXPECT_EQ(bin_.moveToTrash(mount_ / "b.txt", deletedAt), own / "files" / "b.txt") << "not sticky";
  ::chmod((mount_ / ".Trash").c_str(), 01777);
  std::ofstream(mount_ / "c.txt") << "c";
  // Mode 01777 adds the sticky bit, and the shared folder now wins, with a subfolder named after
  // the user id.
  EXPECT_EQ(bin_.moveToTrash(mount_ / "c.txt", deletedAt), mount_ / ".Trash" / uid / "files" / "c.txt");
}

TEST_F(MountTrash, NoTrashOnTheMountSendsTheItemToTheHomeTrashByCopy) {
  const std::string uid = std::to_string(::geteuid());
  // A plain file holds the name, so no folder can be made there, and there is no ".Trash" to use
  // instead.
  std::ofstream(mount_ / (".Trash-" + uid)) << "a file where the trash would be";
  std::ofstream(mount_ / "d.txt") << "d";
  const fs::path home = home_ / "data" / "Trash";
  EXPECT_EQ(bin_.moveToTrash(mount_ / "d.txt", deletedAt), home / "files" / "d.txt");
  EXPECT_EQ(readFile(home / "files" / "d.txt"), "d");
  // In the home trash the path is absolute, since the record no longer lies on the item's mount.
  EXPECT_EQ(readFile(home / "info" / "d.txt.trashinfo"), Trash::trashInfo((mount_ / "d.txt").string(), deletedAt));
  EXPECT_FALSE(fs::exists(mount_ / "d.txt"));
}

// Stands in for a served folder on a mount of its own whose trash cannot be made: every path
// outside the home trash lies on "another device", the mount's trash fails as a folder the user may
// not create would, and a rename from outside into the home trash crosses devices.
class ForeignMountTrash final : public Trash {
 public:
  ForeignMountTrash(fs::path homeTrash, int mountTrashError)
      : Trash(std::move(homeTrash), ::geteuid()), mountTrashError_(mountTrashError) {}

 protected:
  // One is added to the real number outside the home trash: if both sides really lie on device 50,
  // the item reports 51 and the trash 50.
  dev_t deviceOf(const fs::path& path) const override {
    return insideHomeTrash(path) ? Trash::deviceOf(path) : Trash::deviceOf(path) + 1;
  }
  fs::path trashOfMount(const fs::path& top) const override {
    throw std::system_error(mountTrashError_, std::generic_category(), "mkdir " + (top / ".Trash-0").string());
  }
  // Only a move into the home trash from outside fails with EXDEV, as a real rename across devices
  // does; other renames are really carried out.
  bool renameWithoutReplacing(const fs::path& from, const fs::path& to) const override {
    if (insideHomeTrash(to) && !insideHomeTrash(from)) {
      throw std::system_error(EXDEV, std::generic_category(), "rename " + from.string());
    }
    return Trash::renameWithoutReplacing(from, to);
  }

 private:
  // Both paths are resolved first, so links do not mislead the comparison, and the path need not
  // exist yet. "files/a" counts as inside, "../../served/a" as outside.
  bool insideHomeTrash(const fs::path& path) const {
    const auto relative = fs::weakly_canonical(path).lexically_relative(fs::weakly_canonical(homeTrash()));
    return !relative.empty() && *relative.begin() != "..";
  }
  const int mountTrashError_;
};

TEST(TrashWithoutMountTrash, ItemsAreCopiedToTheHomeTrashWholeThenRemoved) {
  TemporaryFolder home;
  const fs::path trash = home / "data" / "Trash";
  // Both rounds share one trash, so the second meets the names left by the first. That is why the
  // checks use the returned paths, not fixed names.
  for (const int mountError : {EACCES, ENOTSUP}) {
    SCOPED_TRACE(mountError);
    ForeignMountTrash bin(trash, mountError);
    const fs::path served = home.folder("served-" + std::to_string(mountError));
    fs::create_directories(served / "album" / "inner");
    std::ofstream(served / "album" / "inner" / "photo.raw") << "raw bytes";
    std::ofstream(served / "album" / "notes.txt") << "notes";
    fs::create_symlink("inner/photo.raw", served / "album" / "latest");
    ::chmod((served / "album" / "notes.txt").c_str(), 0640);
    // The 5 nanoseconds show up a copy that keeps times only to the second.
    const timespec times[2] = {{1'600'000'000, 5}, {1'600'000'000, 5}};
    ::utimensat(AT_FDCWD, (served / "album" / "notes.txt").c_str(), times, 0);
    std::ofstream(served / "single.txt") << "one";

    const fs::path single = bin.moveToTrash(served / "single.txt", deletedAt);
    EXPECT_EQ(readFile(single), "one");
    EXPECT_FALSE(fs::exists(served / "single.txt"));
    const fs::path album = bin.moveToTrash(served / "album", deletedAt);
    EXPECT_EQ(album.parent_path(), trash / "files");
    EXPECT_FALSE(fs::exists(served / "album"));
    EXPECT_EQ(readFile(album / "inner" / "photo.raw"), "raw bytes");
    EXPECT_EQ(fs::read_symlink(album / "latest"), "inner/photo.raw") << "a link is copied as itself";
    struct stat notes {};
    ASSERT_EQ(::lstat((album / "notes.txt").c_str(), &notes), 0);
    EXPECT_EQ(notes.st_mode & 07777, 0640u);
    EXPECT_EQ(notes.st_mtim.tv_sec, 1'600'000'000);
    EXPECT_EQ(notes.st_mtim.tv_nsec, 5);
    // The record is looked up by the album's final name, which may carry a suffix.
    EXPECT_EQ(readFile(trash / "info" / (album.filename().string() + ".trashinfo")),
              Trash::trashInfo((fs::canonical(served) / "album").string(), deletedAt))
        << "the original path, absolute";
  }
}

TEST(TrashWithoutMountTrash, AnItemThatCannotBeCopiedStaysWholeAndLeavesNoTrace) {
  TemporaryFolder home;
  const fs::path trash = home / "data" / "Trash";
  ForeignMountTrash bin(trash, EACCES);
  const fs::path served = home.folder("served");
  fs::create_directories(served / "box");
  std::ofstream(served / "box" / "a.txt") << "a";
  ASSERT_EQ(::mkfifo((served / "box" / "pipe").c_str(), 0600), 0);  // no copy can be made of a pipe
  try {
    bin.moveToTrash(served / "box", deletedAt);
    FAIL() << "the copy cannot be made";
  } catch (const std::system_error& error) {
    // The error has to say that no trash was available, not merely that a copy failed.
    EXPECT_NE(std::string(error.what()).find("no trash for"), std::string::npos) << error.what();
  }
  // Nothing of the source may be removed until the whole copy stands, or a failure at the pipe
  // would cost "a.txt".
  EXPECT_EQ(readFile(served / "box" / "a.txt"), "a");
  EXPECT_TRUE(fs::is_empty(trash / "files")) << "no partial copy";
  EXPECT_TRUE(fs::is_empty(trash / "info")) << "no info without an item";
}

}  // namespace trash_test
}  // namespace kestrova
