#include <gtest/gtest.h>

#include <sys/stat.h>

#include "platform/files/AtomicFile.h"
#include "support/TemporaryFolder.h"

namespace kestrova {
namespace {

using testing::readFile;

TEST(AtomicFile, ReplacesContentsWithTheGivenModeAndLeavesNoTemporaryFile) {
  const testing::TemporaryFolder folder;
  const auto file = folder / "token";
  AtomicFile::write(file, std::string_view("first"), 0644);
  AtomicFile::write(file, std::string_view("second"), 0600);
  EXPECT_EQ(readFile(file), "second");
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), std::filesystem::directory_iterator()), 1);
}

TEST(AtomicFile, FailureLeavesTheDestinationUntouched) {
  const testing::TemporaryFolder folder;
  const auto file = folder / "missing-folder" / "file";
  EXPECT_THROW(AtomicFile::write(file, std::string_view("x")), std::system_error);
  // A destination that is a folder cannot be replaced by a file.
  std::filesystem::create_directory(folder / "busy");
  std::filesystem::create_directory(folder / "busy" / "child");
  EXPECT_THROW(AtomicFile::write(folder / "busy", std::string_view("x")), std::system_error);
  EXPECT_TRUE(std::filesystem::is_directory(folder / "busy" / "child"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), std::filesystem::directory_iterator()), 1);
}

}  // namespace
}  // namespace kestrova
