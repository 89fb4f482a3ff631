/*
 * Checks that replacing a file through AtomicFile is all or nothing: readers see the old contents
 * until the new ones are complete, and a failed write changes nothing. Each test works in its own
 * TemporaryFolder and counts or lists the entries there, so a leftover temporary file shows up as
 * an extra name. The last test kills a child process in the middle of a write, which leaves such a
 * file behind, and then has removeOrphans clear it away among lookalike names that must survive.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/files/AtomicFile.h"
#include "support/TemporaryFolder.h"

namespace kestrova {
namespace atomic_file_test {

using testing::readFile;

TEST(AtomicFile, ReplacesContentsWithTheGivenModeAndLeavesNoTemporaryFile) {
  const testing::TemporaryFolder folder;
  const auto file = folder / "token";
  AtomicFile::write(file, std::string_view("first"), 0644);
  AtomicFile::write(file, std::string_view("second"), 0600);
  EXPECT_EQ(readFile(file), "second");
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // The mask drops the file type bits that st_mode also holds, leaving the permissions to compare.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), std::filesystem::directory_iterator()), 1);
}

TEST(AtomicFile, FailureLeavesTheDestinationUntouched) {
  const testing::TemporaryFolder folder;
  const auto file = folder / "missing-folder" / "file";
  EXPECT_THROW(AtomicFile::write(file, std::string_view("x")), std::system_error);
  // A destination that is a folder cannot be replaced by a file.
  std::filesystem::create_directory(folder / "busy");
  // The child gives the folder something to lose, so the check below would notice if it had been
  // emptied or recreated.
  std::filesystem::create_directory(folder / "busy" / "child");
  EXPECT_THROW(AtomicFile::write(folder / "busy", std::string_view("x")), std::system_error);
  EXPECT_TRUE(std::filesystem::is_directory(folder / "busy" / "child"));
  // The one entry is "busy": neither failed write left a temporary file, and the first did not
  // create "missing-folder".
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), std::filesystem::directory_iterator()), 1);
}

TEST(AtomicFile, AWriterFillsAHiddenTemporaryFileBesideTheDestinationWhileTheOldContentsStay) {
  const testing::TemporaryFolder folder;
  const auto file = folder / "copy.bin";
  AtomicFile::write(file, std::string_view("old"), 0644);
  // With 0077 in force, a plain open with mode 0640 would give 0600, so the check for 0640 fails
  // if the umask gets through.
  const mode_t savedMask = ::umask(0077);  // the mode is set exactly, not narrowed by the umask
  std::vector<std::string> namesWhileWriting;
  AtomicFile::write(file, {.mode = 0640, .temporarySuffix = ".scan"}, [&](AtomicFile::Output& output) {
    output.append(std::string_view("new "));
    for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
      namesWhileWriting.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(readFile(file), "old");
    output.append(std::string_view("contents"));
  });
  ::umask(savedMask);
  EXPECT_EQ(readFile(file), "new contents");
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);
  ASSERT_EQ(namesWhileWriting.size(), 2u);
  // Directory iteration has no guaranteed order, so the names are sorted before one is picked by
  // index.
  std::sort(namesWhileWriting.begin(), namesWhileWriting.end());
  const std::string& temporary = namesWhileWriting[0];  // "." sorts first
  EXPECT_TRUE(temporary.starts_with(".copy.bin.") && temporary.ends_with(".scan")) << temporary;
  // 10 characters of prefix, 36 of UUID text and 5 of suffix make 51.
  EXPECT_EQ(temporary.size(), std::string(".copy.bin.").size() + 36 + std::string(".scan").size()) << temporary;
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), std::filesystem::directory_iterator()), 1);
}

TEST(AtomicFile, AFailingWriterLeavesTheOldContentsAndNoTemporaryFile) {
  const testing::TemporaryFolder folder;
  const auto file = folder / "document";
  AtomicFile::write(file, std::string_view("old"));
  // The writer's own exception type must come through, not a system_error wrapped around it.
  EXPECT_THROW(AtomicFile::write(file, {}, [](AtomicFile::Output& output) {
                 output.append(std::string_view("half"));
                 throw std::runtime_error("source vanished");
               }),
               std::runtime_error);
  EXPECT_EQ(readFile(file), "old");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), std::filesystem::directory_iterator()), 1);
}

}  // namespace atomic_file_test
}  // namespace kestrova

namespace kestrova {
namespace atomic_file_test {

TEST(AtomicFile, TheTemporaryFileOfAWriterKilledMidWriteIsRemovedAndNothingElse) {
  const testing::TemporaryFolder folder;
  const auto file = folder / "provider-snapshot.json";
  AtomicFile::write(file, std::string_view("old"));
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    AtomicFile::write(file, {.mode = 0600, .temporarySuffix = ".scan"}, [&](AtomicFile::Output& output) {
      output.append(std::string_view("half of the new contents"));
      (void)::write(ready[1], "x", 1);
      ::pause();  // killed here, mid-write
    });
    ::_exit(0);
  }
  char byte = 0;
  // This blocks until the child has appended its half, so the kill cannot land before the
  // temporary file exists.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);

  const std::string uuid = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  // Each name misses the orphan pattern in one way: no UUID, a UUID of 35 characters, an
  // upper-case suffix, no leading dot.
  const std::vector<std::string> kept = {".hidden", ".name." + uuid.substr(1), ".name." + uuid + ".TMP", "name." + uuid};
  for (const auto& name : kept) folder.write(name, "keep");
  folder.write(".name." + uuid + ".tmp", "orphan");
  // This folder and the link below have matching names, so only their file type can spare them.
  std::filesystem::create_directory(folder / (".folder." + uuid));
  std::filesystem::create_symlink(file, folder / (".link." + uuid));

  // The files were made moments ago, so a cutoff one hour ahead makes them all old enough to
  // remove.
  const auto future = std::filesystem::file_time_type::clock::now() + std::chrono::hours(1);
  EXPECT_TRUE(AtomicFile::removeOrphans(folder.path(), std::filesystem::file_time_type::min()).empty());  // too young
  const auto removed = AtomicFile::removeOrphans(folder.path(), future);
  ASSERT_EQ(removed.size(), 2u);  // the killed writer's ".scan" file and the ".tmp" one
  EXPECT_EQ(readFile(file), "old");
  for (const auto& name : kept) EXPECT_TRUE(std::filesystem::exists(folder / name)) << name;
  EXPECT_TRUE(std::filesystem::is_directory(folder / (".folder." + uuid)));
  EXPECT_TRUE(std::filesystem::is_symlink(folder / (".link." + uuid)));
  // A folder that does not exist yields an empty result instead of an exception.
  EXPECT_TRUE(AtomicFile::removeOrphans(folder / "missing", future).empty());
}

}  // namespace atomic_file_test
}  // namespace kestrova
