#include "platform/files/ServedTemporaryFile.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/files/RootDirectories.h"
#include "support/TemporaryFolder.h"

namespace kestrova {
namespace served_temporary_file_test {

namespace fs = std::filesystem;

constexpr int cannotMount = 77;

// A staged file with a mode, a time and an attribute no finished copy has.
void stage(const fs::path& path) {
  std::FILE* file = std::fopen(path.c_str(), "w");
  ASSERT_NE(file, nullptr);
  std::fputs("staged bytes", file);
  std::fclose(file);
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  const timespec times[2] = {{978307200, 0}, {978307200, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  (void)::setxattr(path.c_str(), "user.staged", "yes", 3, 0);  // where the file system keeps them
}

// A staged file on the same file system as the destination but reached through another mount of
// it: the rename cannot happen, so nothing moves and the staged file stays exactly as it was.
TEST(ServedTemporaryFile, AMoveThatCannotHappenLeavesTheSourceUntouched) {
  const testing::TemporaryFolder folder;
  const fs::path staged = folder.folder("staging") / "upload.part";
  const fs::path served = folder.folder("served");
  const fs::path view = folder.folder("served-view");  // a second mount of served/
  stage(staged);
  struct stat before {};
  ASSERT_EQ(::stat(staged.c_str(), &before), 0);
  const bool attributed = ::getxattr(staged.c_str(), "user.staged", nullptr, 0) == 3;

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The mount lives in a namespace of the child's own and ends with it.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(served.c_str(), view.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      ::_exit(cannotMount);
    }
    try {
      const RootDirectories plain;
      ServedTemporaryFile temporary(view / "upload.bin", "move", plain);
      ::_exit(temporary.moveInExclusively(staged) ? 1 : 0);
    } catch (...) {
      ::_exit(2);
    }
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == cannotMount) GTEST_SKIP() << "no mount namespace to be had here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: moved across mounts, 2: threw";

  struct stat after {};
  ASSERT_EQ(::stat(staged.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_EQ(after.st_mtim.tv_sec, 978307200);
  if (attributed) {
    EXPECT_EQ(::getxattr(staged.c_str(), "user.staged", nullptr, 0), 3) << "its attribute was dropped";
  }
  EXPECT_FALSE(fs::exists(served / "upload.bin"));
}

}  // namespace served_temporary_file_test
}  // namespace kestrova
