#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "platform/files/AtomicFile.h"

namespace kestrova {
namespace {

std::filesystem::path makeTemporaryFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kestrova-atomic-XXXXXX").string();
  return ::mkdtemp(pattern.data());
}

std::string readAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(AtomicFile, ReplacesContentsWithTheGivenModeAndLeavesNoTemporaryFile) {
  const auto folder = makeTemporaryFolder();
  const auto file = folder / "token";
  AtomicFile::write(file, std::string_view("first"), 0644);
  AtomicFile::write(file, std::string_view("second"), 0600);
  EXPECT_EQ(readAll(file), "second");
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()), 1);
  std::filesystem::remove_all(folder);
}

TEST(AtomicFile, FailureLeavesTheDestinationUntouched) {
  const auto folder = makeTemporaryFolder();
  const auto file = folder / "missing-folder" / "file";
  EXPECT_THROW(AtomicFile::write(file, std::string_view("x")), std::system_error);
  // A destination that is a folder cannot be replaced by a file.
  std::filesystem::create_directory(folder / "busy");
  std::filesystem::create_directory(folder / "busy" / "child");
  EXPECT_THROW(AtomicFile::write(folder / "busy", std::string_view("x")), std::system_error);
  EXPECT_TRUE(std::filesystem::is_directory(folder / "busy" / "child"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()), 1);
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace kestrova
