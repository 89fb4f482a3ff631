#include "platform/files/Trash.h"

#include <gtest/gtest.h>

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

std::string localText(Date date) {
  const std::time_t seconds = dates::wholeSecondsSince1970(date);
  std::tm parts{};
  ::localtime_r(&seconds, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
  return text;
}

TEST(TrashInfo, PathIsPercentEncodedAndTheDateLocal) {
  EXPECT_EQ(Trash::trashInfo("/home/u/My Docs/100%/caf\xC3\xA9 (1).txt", deletedAt),
            "[Trash Info]\nPath=/home/u/My%20Docs/100%25/caf%C3%A9%20%281%29.txt\nDeletionDate=" +
                localText(deletedAt) + "\n");
  const struct {
    std::string name;
    int attempt;
    std::string expected;
  } names[] = {{"notes.txt", 1, "notes.txt"}, {"notes.txt", 2, "notes 2.txt"}, {"a.tar.gz", 3, "a.tar 3.gz"},
               {"Docs", 2, "Docs 2"},         {".bashrc", 2, ".bashrc 2"}};
  for (const auto& entry : names) EXPECT_EQ(Trash::candidateName(entry.name, entry.attempt), entry.expected);
}

TEST(HomeTrash, ItemsArriveWithInfoAndClashingNamesAreSuffixed) {
  TemporaryFolder home;
  const fs::path trash = home / "data" / "Trash";
  Trash bin(trash, ::geteuid());
  const fs::path first = home.write("a/notes.txt", "first");
  const fs::path second = home.write("b/notes.txt", "second");
  home.write("a/folder/inside.txt", "inside");

  EXPECT_EQ(bin.moveToTrash(first, deletedAt), trash / "files" / "notes.txt");
  EXPECT_EQ(bin.moveToTrash(second, deletedAt), trash / "files" / "notes 2.txt");
  EXPECT_EQ(bin.moveToTrash(home / "a" / "folder", deletedAt), trash / "files" / "folder");

  EXPECT_FALSE(fs::exists(first));
  EXPECT_EQ(readFile(trash / "files" / "notes.txt"), "first");
  EXPECT_EQ(readFile(trash / "files" / "notes 2.txt"), "second");
  EXPECT_EQ(readFile(trash / "files" / "folder" / "inside.txt"), "inside");
  EXPECT_EQ(readFile(trash / "info" / "notes 2.txt.trashinfo"),
            Trash::trashInfo(second.string(), deletedAt)) << "the original path, absolute";
  EXPECT_TRUE(fs::exists(trash / "info" / "folder.trashinfo"));
  struct stat info {};
  ASSERT_EQ(::stat((trash / "files").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST(HomeTrash, LinksGoThemselvesAndMissingItemsFail) {
  TemporaryFolder home;
  Trash bin(home / "Trash", ::geteuid());
  const fs::path target = home.write("target.txt", "kept");
  fs::create_symlink(target, home / "link");
  bin.moveToTrash(home / "link", deletedAt);
  EXPECT_TRUE(fs::is_symlink(home / "Trash" / "files" / "link"));
  EXPECT_EQ(readFile(target), "kept");

  try {
    bin.moveToTrash(home / "missing", deletedAt);
    FAIL() << "nothing to trash";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), ENOENT);
  }
  EXPECT_FALSE(fs::exists(home / "Trash" / "info" / "missing.trashinfo")) << "no info without an item";
}

// A tmpfs of its own, so the items lie on another file system than the home trash. Needs root.
class MountTrash : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
    mount_ = home_.folder("mnt");
    if (::mount("tmpfs", mount_.c_str(), "tmpfs", 0, "size=4m,mode=0755") != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    }
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_) ::umount2(mount_.c_str(), MNT_DETACH);
  }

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
  EXPECT_EQ(readFile(own / "info" / "a.txt.trashinfo"), Trash::trashInfo("deep/a.txt", deletedAt));
  EXPECT_FALSE(fs::exists(home_ / "data" / "Trash" / "files" / "a.txt"));

  // A shared ".Trash" counts only when it is a real, sticky folder.
  fs::create_directory(mount_ / ".Trash");
  std::ofstream(mount_ / "b.txt") << "b";
  EXPECT_EQ(bin_.moveToTrash(mount_ / "b.txt", deletedAt), own / "files" / "b.txt") << "not sticky";
  ::chmod((mount_ / ".Trash").c_str(), 01777);
  std::ofstream(mount_ / "c.txt") << "c";
  EXPECT_EQ(bin_.moveToTrash(mount_ / "c.txt", deletedAt), mount_ / ".Trash" / uid / "files" / "c.txt");
}

TEST_F(MountTrash, NoTrashOnTheMountEndsInCrossDeviceFailure) {
  const std::string uid = std::to_string(::geteuid());
  std::ofstream(mount_ / (".Trash-" + uid)) << "a file where the trash would be";
  std::ofstream(mount_ / "d.txt") << "d";
  try {
    bin_.moveToTrash(mount_ / "d.txt", deletedAt);
    FAIL() << "no trash could take the item";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), EXDEV) << error.what();
    bool nestedFound = false;
    try {
      std::rethrow_if_nested(error);
    } catch (const std::system_error& inner) {
      nestedFound = true;
      EXPECT_EQ(inner.code().value(), EXDEV) << "the home trash's own failure";
    }
    EXPECT_TRUE(nestedFound);
  }
  EXPECT_EQ(readFile(mount_ / "d.txt"), "d");
}

}  // namespace trash_test
}  // namespace kestrova
