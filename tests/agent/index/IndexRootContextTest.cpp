#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "IndexTestSupport.h"
#include "agent/index/IndexRootContext.h"
#include "agent/index/IndexVolumes.h"

namespace kestrova {
namespace {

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

TEST(IndexVolumes, ReadsTheMountSourceOfADevice) {
  const std::string mountInfo =
      "22 1 0:21 / / rw,relatime shared:1 - overlay overlay rw,lowerdir=/a\n"
      "35 22 8:2 / /data rw,noatime shared:5 - ext4 /dev/sda2 rw\n"
      "36 22 0:33 /@home /home rw master:7 shared:9 - btrfs /dev/mapper/home\\040disk rw,ssd\n"
      "37 22 0:40 / /tmp rw - tmpfs tmpfs rw\n";
  EXPECT_EQ(IndexVolumes::mountSource(mountInfo, makedev(8, 2)), "/dev/sda2");
  EXPECT_EQ(IndexVolumes::mountSource(mountInfo, makedev(0, 33)), "/dev/mapper/home disk");
  EXPECT_EQ(IndexVolumes::mountSource(mountInfo, makedev(0, 40)), "tmpfs");
  EXPECT_EQ(IndexVolumes::mountSource(mountInfo, makedev(9, 9)), std::nullopt);
  EXPECT_EQ(IndexVolumes::mountSource("garbage line\n\n", makedev(8, 2)), std::nullopt);

  // A device whose mount source is no block device has no UUID.
  ScratchFolder folder;
  EXPECT_EQ(IndexVolumes::uuid(makedev(0, 40), folder.path().string(), mountInfo), std::nullopt);
  EXPECT_EQ(IndexVolumes::uuid(makedev(0, 40), (folder / "missing").string(), mountInfo), std::nullopt);
}

TEST(IndexVolumes, MatchesOnlyBlockDevices) {
  ScratchFolder folder;
  // /dev/null is a character device: its numbers never stand for a volume.
  std::filesystem::create_symlink("/dev/null", folder / "1111-2222");
  struct stat info {};
  ASSERT_EQ(::stat("/dev/null", &info), 0);
  EXPECT_EQ(IndexVolumes::entryForBlockDevice(folder.path().string(), info.st_rdev), std::nullopt);

  // Where the machine has a block device, a link to it is found by its device number.
  for (const auto& entry : std::filesystem::directory_iterator("/dev")) {
    struct stat device {};
    if (::stat(entry.path().c_str(), &device) != 0 || !S_ISBLK(device.st_mode)) continue;
    std::filesystem::create_symlink(entry.path(), folder / "abcd-ef01");
    EXPECT_EQ(IndexVolumes::entryForBlockDevice(folder.path().string(), device.st_rdev), "abcd-ef01");
    return;
  }
  GTEST_SKIP() << "no block device on this machine";
}

}  // namespace
}  // namespace kestrova
