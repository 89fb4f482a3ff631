#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/files/RootDirectory.h"
#include "platform/files/ServedTemporaryName.h"
#include "support/TemporaryFolder.h"
#include "support/WithoutFileSystemPrivileges.h"

namespace kestrova {
namespace served_temporary_sweep_of_unread_folders_test {

namespace fs = std::filesystem;
using std::chrono::system_clock;

// A folder the sweep cannot read in full (here its names come but its entries cannot be examined,
// as under a disk error or a mode changed while it is swept) is no folder swept clean: it is looked
// at again by the later sweep, which takes what was left there once it can.
TEST(ServedTemporarySweep, LooksAgainAtAFolderItCouldNotReadInFull) {
  testing::TemporaryFolder folder;
  fs::permissions(folder.path(), fs::perms(0755));
  const fs::path served = folder.folder("served");
  const std::string left = ServedTemporaryName::make("upload");
  const fs::path temporary = folder.write("served/shut/" + left, "x");
  const auto old = system_clock::now() - std::chrono::hours(2);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(old.time_since_epoch()).count();
  const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, temporary.c_str(), times, 0), 0);
  fs::permissions(served / "shut", fs::perms(0744));  // others may list it but reach nothing inside
  const auto cutoff = system_clock::now() - std::chrono::minutes(10);

  std::vector<fs::path> lookAgain;
  const auto removedWhileShut = testing::withoutFileSystemPrivileges(
      [&] { return ServedTemporaryName::sweep(*RootDirectory::open(served), cutoff, &lookAgain); });
  EXPECT_TRUE(removedWhileShut.empty());
  EXPECT_EQ(lookAgain, std::vector<fs::path>{fs::path("shut")});

  fs::permissions(served / "shut", fs::perms(0777));  // others may take what is in it too
  const auto removed = testing::withoutFileSystemPrivileges(
      [&] { return ServedTemporaryName::sweepFolders(*RootDirectory::open(served), cutoff, lookAgain); });
  EXPECT_EQ(removed, std::vector<fs::path>{fs::path("shut") / left});
  EXPECT_TRUE(lookAgain.empty());
}

}  // namespace served_temporary_sweep_of_unread_folders_test
}  // namespace kestrova
