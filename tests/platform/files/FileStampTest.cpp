/*
 * Checks that a file's stamp, taken before and after a change, differs whenever the file was
 * touched and stays equal when it was not. Each touch starts from a fresh file with the same four
 * bytes and a fixed modification time, so only the touch itself can account for a difference.
 * Links and missing paths are covered separately.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/files/FileStamp.h"
#include "support/TemporaryFolder.h"

namespace kestrova {
namespace file_stamp_test {

namespace fs = std::filesystem;

// UTIME_OMIT leaves the access time alone, and AT_SYMLINK_NOFOLLOW would set a link's own time. A
// failed assertion here returns from this helper only; the calling test goes on.
void setModified(const fs::path& path, std::int64_t seconds, long nanoseconds) {
  const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// Each way another writer can touch a file between two looks must change the stamp; looking twice
// at an untouched file must not.
TEST(FileStamp, ChangesWithEveryKindOfTouchAndOnlyThen) {
  struct Touch {
    const char* name;
    void (*apply)(const fs::path& file);
  };
  const Touch touches[] = {
      {"same-size rewrite, time put back", [](const fs::path& file) {
         // Opening for output truncates the file in place, so inode and size stay the same.
         std::ofstream(file, std::ios::binary) << "BBBB";
         setModified(file, 1'700'000'000, 0);  // the status-change time still moves
       }},
      {"nanoseconds of the modification time", [](const fs::path& file) { setModified(file, 1'700'000'000, 1); }},
      {"mode", [](const fs::path& file) { ::chmod(file.c_str(), 0640); }},
      {"replaced by another file", [](const fs::path& file) {
         // The new file is made while the old one still exists, so the two cannot share an inode,
         // although size and modification time end up equal.
         std::ofstream(file.string() + ".new", std::ios::binary) << "AAAA";
         fs::rename(file.string() + ".new", file);
         setModified(file, 1'700'000'000, 0);
       }},
      {"grown", [](const fs::path& file) { std::ofstream(file, std::ios::binary | std::ios::app) << "x"; }},
  };
  for (const auto& touch : touches) {
    const testing::TemporaryFolder folder;
    const auto file = folder / "f";
    std::ofstream(file, std::ios::binary) << "AAAA";
    setModified(file, 1'700'000'000, 0);
    // Let the clock that stamps status changes move on, so a touch cannot share the old stamp.
    ::usleep(20'000);
    const auto before = FileStamp::of(file);
    ASSERT_TRUE(before.has_value());
    // Taking a stamp must not itself disturb the file, or two looks in a row would differ.
    EXPECT_EQ(FileStamp::of(file), before) << touch.name;
    touch.apply(file);
    EXPECT_NE(FileStamp::of(file), before) << touch.name;
  }
}

TEST(FileStamp, DescribesALinkItselfAndNothingForAMissingPath) {
  const testing::TemporaryFolder folder;
  std::ofstream(folder / "target", std::ios::binary) << "0123456789";
  fs::create_symlink(folder / "target", folder / "link");
  const auto link = FileStamp::of(folder / "link");
  ASSERT_TRUE(link.has_value());
  EXPECT_NE(link->inode, FileStamp::of(folder / "target")->inode);
  EXPECT_EQ(FileStamp::of(folder / "target")->size, 10);
  EXPECT_FALSE(FileStamp::of(folder / "missing").has_value());
  // Two missing paths compare equal, so a file that stays missing counts as unchanged.
  EXPECT_EQ(FileStamp::of(folder / "missing"), FileStamp::of(folder / "also-missing"));
}

}  // namespace file_stamp_test
}  // namespace kestrova
