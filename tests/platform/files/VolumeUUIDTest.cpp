/*
 * Checks how a device number is turned into a volume's UUID, which is the name of a link to its
 * block device in a folder of such links. The number is matched against the links directly, or the
 * device's mount source is found in a mount table and that source is matched instead. The tests
 * pass in their own tables and link folders, and those needing a real block device borrow one from
 * /dev or skip.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/files/VolumeUUID.h"
#include "support/TemporaryFolder.h"

namespace kestrova {
namespace volume_uuid_test {

// A block device of this machine to point UUID links at, if it has one.
std::optional<std::filesystem::path> someBlockDevice() {
  std::error_code error;
  // Errors end the search instead of throwing, so an unreadable /dev counts as having no block
  // device.
  for (std::filesystem::directory_iterator it("/dev", error), end; !error && it != end; it.increment(error)) {
    struct stat info {};
    // stat follows links, so the path returned may itself be a link to a block device.
    if (::stat(it->path().c_str(), &info) == 0 && S_ISBLK(info.st_mode)) return it->path();
  }
  return std::nullopt;
}

TEST(VolumeUUID, ReadsTheMountSourceOfADevice) {
  // The third field is the device number and the source comes second after the lone dash. The
  // fields before the dash vary in count (none for tmpfs, two for btrfs), so the source has no
  // fixed position.
  const std::string mountTable =
      "22 1 0:21 / / rw,relatime shared:1 - overlay overlay rw,lowerdir=/a\n"
      "35 22 8:2 / /data rw,noatime shared:5 - ext4 /dev/sda2 rw\n"
      "36 22 0:33 /@home /home rw master:7 shared:9 - btrfs /dev/mapper/home\\040disk rw,ssd\n"
      "37 22 0:40 / /tmp rw - tmpfs tmpfs rw\n";
  EXPECT_EQ(VolumeUUID::mountSource(makedev(8, 2), mountTable), "/dev/sda2");
  // The table writes a space as the octal escape \040, which has to be decoded before the path can
  // be used.
  EXPECT_EQ(VolumeUUID::mountSource(makedev(0, 33), mountTable), "/dev/mapper/home disk");
  EXPECT_EQ(VolumeUUID::mountSource(makedev(0, 40), mountTable), "tmpfs");
  EXPECT_EQ(VolumeUUID::mountSource(makedev(9, 9), mountTable), std::nullopt);
  EXPECT_EQ(VolumeUUID::mountSource(makedev(8, 2), "garbage line\n\n"), std::nullopt);

  // A device whose mount source is no block device has no UUID.
  testing::TemporaryFolder folder;
  EXPECT_EQ(VolumeUUID::forDevice(makedev(0, 40), folder.path(), mountTable), std::nullopt);
  EXPECT_EQ(VolumeUUID::forDevice(makedev(0, 40), folder / "missing", mountTable), std::nullopt);
}

TEST(VolumeUUID, MatchesOnlyBlockDevices) {
  testing::TemporaryFolder folder;
  // /dev/null is a character device: its numbers never stand for a volume.
  std::filesystem::create_symlink("/dev/null", folder / "1111-2222");
  struct stat null {};
  ASSERT_EQ(::stat("/dev/null", &null), 0);
  // st_rdev is the device a node stands for, not the one it is stored on. Block and character
  // devices are numbered separately, so equal numbers alone prove nothing.
  EXPECT_EQ(VolumeUUID::linkNaming(null.st_rdev, folder.path()), std::nullopt);

  const auto blockDevice = someBlockDevice();
  if (!blockDevice) GTEST_SKIP() << "no block device on this machine";
  std::filesystem::create_symlink(*blockDevice, folder / "abcd-ef01");
  struct stat device {};
  ASSERT_EQ(::stat(blockDevice->c_str(), &device), 0);
  EXPECT_EQ(VolumeUUID::linkNaming(device.st_rdev, folder.path()), "abcd-ef01");
}

TEST(VolumeUUID, FindsTheUUIDLinkOfABlockDeviceDirectlyOrThroughItsMount) {
  const char* mountTable =
      "29 1 0:27 / / rw,relatime shared:1 - btrfs /dev/vda2 rw\n"
      "30 29 0:28 / /mnt/my\\040disk rw - ext4 /dev/my\\040disk rw\n"
      "31 29 0:29 / /run rw - tmpfs tmpfs rw\n";
  EXPECT_EQ(VolumeUUID::mountSource(makedev(0, 27), mountTable), "/dev/vda2");
  EXPECT_EQ(VolumeUUID::mountSource(makedev(0, 28), mountTable), "/dev/my disk");

  // A folder of UUID links like /dev/disk/by-uuid, pointing at a block device of this machine.
  const auto blockDevice = someBlockDevice();
  if (!blockDevice) GTEST_SKIP() << "no block device to point a UUID link at";
  testing::TemporaryFolder links;
  // A link that must be passed over, as it leads to a character device.
  std::filesystem::create_symlink("/dev/null", links / "0000-CHAR");
  std::filesystem::create_symlink(*blockDevice, links / "1234-ABCD");
  struct stat info {};
  ::stat(blockDevice->c_str(), &info);
  const std::string table = "40 1 0:99 / /data rw - btrfs " + blockDevice->string() + " rw\n";
  // With an empty table only the direct match can succeed.
  EXPECT_EQ(VolumeUUID::forDevice(info.st_rdev, links.path(), ""), "1234-ABCD");
  // No link leads to device 0:99 itself; the table names its source, and that node's own number
  // matches the link.
  EXPECT_EQ(VolumeUUID::forDevice(makedev(0, 99), links.path(), table), "1234-ABCD");
  EXPECT_EQ(VolumeUUID::forDevice(makedev(0, 98), links.path(), table), std::nullopt);
  // A missing link folder yields no UUID, not an exception.
  EXPECT_EQ(VolumeUUID::forDevice(info.st_rdev, links / "missing", table), std::nullopt);
}

}  // namespace volume_uuid_test
}  // namespace kestrova
