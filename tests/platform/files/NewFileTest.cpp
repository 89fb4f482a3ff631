/*
 * Creates files by writing given bytes or copying a source, then checks the contents and what is
 * left after a refusal. Creation is exclusive: a name that is already taken gives a file-exists
 * error.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "platform/files/NewFile.h"
#include "support/TemporaryFolder.h"

namespace kestrova {
namespace new_file_test {

namespace fs = std::filesystem;
using testing::readFile;

TEST(NewFile, WritesOrCopiesBytesIntoAFreshFile) {
  const testing::TemporaryFolder folder;
  // The 17 extra bytes make a copy in power-of-two blocks end on a partial one. The pattern
  // repeats every 251 bytes, out of step with such blocks, so a dropped or repeated block would
  // show.
  std::string large(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t at = 0; at < large.size(); ++at) large[at] = static_cast<char>(at * 31 % 251);
  const auto source = folder.write("source", large);

  NewFile::write(folder / "written", bytesOf(std::string_view("inline")));
  NewFile::write(folder / "empty", ByteView());
  NewFile::copy(source, folder / "copied");

  EXPECT_EQ(readFile(folder / "written"), "inline");
  EXPECT_EQ(fs::file_size(folder / "empty"), 0u);
  EXPECT_EQ(readFile(folder / "copied"), large);
}

// Whatever already lies at the path, the new file never opens, follows or replaces it, and a failed
// copy leaves no file behind.
TEST(NewFile, NeverReusesAnExistingEntryAndLeavesNothingWhenTheSourceFails) {
  const testing::TemporaryFolder folder;
  const auto existing = folder.write("existing", "theirs");
  const auto target = folder.write("target", "target");
  fs::create_symlink(target, folder / "link");
  fs::create_symlink(folder / "gone", folder / "dangling");
  for (const char* name : {"existing", "link", "dangling"}) {
    try {
      NewFile::write(folder / name, bytesOf(std::string_view("ours")));
      ADD_FAILURE() << name << " was written";
    } catch (const std::system_error& error) {
      EXPECT_EQ(error.code(), std::errc::file_exists) << name;
    }
  }
  EXPECT_EQ(readFile(existing), "theirs");
  EXPECT_EQ(readFile(target), "target");
  // Writing through the dangling link would have created its target.
  EXPECT_FALSE(fs::exists(folder / "gone"));

  // `link` leads to a readable file and is still refused: the source of a copy must not be a
  // symbolic link.
  for (const char* source : {"missing", "link"}) {
    EXPECT_THROW(NewFile::copy(folder / source, folder / "copy"), std::system_error) << source;
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "copy"))) << source;
  }
}

}  // namespace new_file_test
}  // namespace kestrova
