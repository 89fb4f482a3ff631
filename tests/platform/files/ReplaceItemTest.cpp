/*
 * Checks that replacing a file's contents keeps the file's identity: its mode, owner, group and
 * user attributes stay while the bytes come from a second file, which is gone afterwards. Each
 * test builds its files in a temporary folder, makes one kind of call and then inspects the disk.
 * Refusals are expected as std::system_error with the replacement left intact. The descriptor form
 * is tried after the folder's path has been redirected.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "platform/files/ReplaceItem.h"
#include "support/TemporaryFolder.h"

namespace kestrova {
namespace replace_item_test {

namespace fs = std::filesystem;
using testing::permissionsOf;
using testing::readFile;

std::string attribute(const fs::path& path, const char* name) {
  char value[256];
  const ssize_t size = ::getxattr(path.c_str(), name, value, sizeof value);
  return size < 0 ? std::string("<none>") : std::string(value, static_cast<std::size_t>(size));
}

TEST(ReplaceItem, NewBytesTakeTheOriginsModeAndUserAttributesAndTheReplacementIsGone) {
  const testing::TemporaryFolder folder;
  const auto origin = folder.write("report.txt", "old contents", 0640);
  // Its mode differs from the origin's 0640, so the later permission check can tell which file's
  // mode survived.
  const auto replacement = folder.write(".replacement.tmp", "new", 0600);
  if (::setxattr(origin.c_str(), "user.colour", "blue", 4, 0) != 0) GTEST_SKIP() << "no user attributes here";
  ::setxattr(origin.c_str(), "user.empty", "", 0, 0);
  ::setxattr(replacement.c_str(), "user.stale", "x", 1, 0);
  struct stat before {};
  ::stat(origin.c_str(), &before);

  ReplaceItem::replace(origin, replacement);

  EXPECT_EQ(readFile(origin), "new");
  EXPECT_FALSE(fs::exists(replacement));
  EXPECT_EQ(permissionsOf(origin), 0640u);
  EXPECT_EQ(attribute(origin, "user.colour"), "blue");
  EXPECT_EQ(attribute(origin, "user.empty"), "");
  struct stat after {};
  ::stat(origin.c_str(), &after);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
  EXPECT_NE(after.st_ino, before.st_ino);  // put in place by rename: a reader never sees a mix
  // One entry left means the origin alone: neither the replacement nor any working file remains.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 1);
}

TEST(ReplaceItem, RefusesAnOriginThatIsNoRegularFileAndTouchesNothing) {
  struct Case {
    const char* name;
    void (*make)(const fs::path& origin, const fs::path& folder);
    std::errc expected;
  };
  const Case cases[] = {
      {"link to a file", [](const fs::path& origin, const fs::path& folder) {
         // The temporary stream closes at the end of this statement, so the text is on disk before
         // the link is made.
         std::ofstream(folder / "elsewhere") << "elsewhere";
         fs::create_symlink(folder / "elsewhere", origin);
       }, std::errc::too_many_symbolic_link_levels},
      {"folder", [](const fs::path& origin, const fs::path&) { fs::create_directory(origin); }, std::errc::invalid_argument},
      {"missing", [](const fs::path&, const fs::path&) {}, std::errc::no_such_file_or_directory},
  };
  for (const auto& c : cases) {
    const testing::TemporaryFolder folder;
    const auto origin = folder / "origin";
    c.make(origin, folder.path());
    const auto replacement = folder.write(".replacement.tmp", "new");
    try {
      ReplaceItem::replace(origin, replacement);
      ADD_FAILURE() << c.name << " was replaced";
    } catch (const std::system_error& error) {
      EXPECT_EQ(error.code(), c.expected) << c.name;
    }
    EXPECT_EQ(readFile(replacement), "new") << c.name;
    // Only the link case makes this file; its unchanged text shows nothing was written through the
    // link.
    if (fs::exists(folder / "elsewhere")) {
      EXPECT_EQ(readFile(folder / "elsewhere"), "elsewhere");
    }
  }
}

TEST(ReplaceItem, TheFolderFormActsInTheFolderItWasGivenEvenWhenItsPathNowLeadsElsewhere) {
  const testing::TemporaryFolder home;
  home.write("served/report.txt", "old", 0640);
  home.write("served/.replacement.tmp", "new");
  home.write("outside/report.txt", "not ours");
  // The descriptor refers to the directory itself, not its path, so it still reaches the folder
  // after the rename below.
  const int folder = ::open((home / "served").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  // The folder is moved away and its path made a link to another one after it was opened.
  fs::rename(home / "served", home / "moved");
  fs::create_directory_symlink(home / "outside", home / "served");

  ReplaceItem::replaceIn(folder, "report.txt", ".replacement.tmp");
  ::close(folder);

  EXPECT_EQ(readFile(home / "moved/report.txt"), "new");
  EXPECT_EQ(permissionsOf(home / "moved/report.txt"), 0640u);
  EXPECT_FALSE(fs::exists(home / "moved/.replacement.tmp"));
  EXPECT_EQ(readFile(home / "outside/report.txt"), "not ours");
}

}  // namespace replace_item_test
}  // namespace kestrova
