#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/files/StagedUploadHashes.h"
#include "core/files/DirectLanContentHash.h"
#include "support/TemporaryFolder.h"

namespace kestrova {
namespace staged_upload_hashes_test {

namespace fs = std::filesystem;

// How stage() tells the table of its bytes: hashed at once, or on a parked thread that may still
// be at it when the next call comes (as a whole chunk's bytes are). Every test runs both ways.
bool hashedLater = false;

// Writes `text` at `offset` (the file cut there first), as the upload routes do, telling `hashes`.
void stage(StagedUploadHashes& hashes, const fs::path& file, std::int64_t offset, const std::string& text) {
  hashes.beginWrite(file, offset);
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, offset), 0);
  ASSERT_EQ(::pwrite(fd, text.data(), text.size(), offset), static_cast<ssize_t>(text.size()));
  ::close(fd);
  if (hashedLater) {
    hashes.wroteLater(file, std::make_shared<const Bytes>(bytesOf(text)));
  } else {
    hashes.wrote(file, bytesOf(text));
  }
  hashes.endWrite(file);
}

// Changes the file behind the table's back.
void appendBehind(const fs::path& file, const std::string& text) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

// Whatever happened to the file, the answer is the hash of the bytes on disk.
TEST(StagedUploadHashes, AlwaysGivesTheHashOfTheBytesOnDisk) {
  struct Case {
    const char* name;
    std::function<void(StagedUploadHashes&, const fs::path&)> steps;
  };
  const std::vector<Case> cases = {
      {"chunks in order", [](auto& hashes, const auto& file) {
         stage(hashes, file, 0, "first ");
         stage(hashes, file, 6, "second ");
         stage(hashes, file, 13, "third");
       }},
      {"a restart from offset 0", [](auto& hashes, const auto& file) {
         stage(hashes, file, 0, "old bytes");
         stage(hashes, file, 0, "new");
         stage(hashes, file, 3, " bytes");
       }},
      {"a chunk over earlier bytes", [](auto& hashes, const auto& file) {
         stage(hashes, file, 0, "abcdef");
         stage(hashes, file, 3, "XYZ!");
       }},
      {"bytes added behind the table's back", [](auto& hashes, const auto& file) {
         stage(hashes, file, 0, "abc");
         appendBehind(file, "def");
         stage(hashes, file, 6, "ghi");
       }},
      {"bytes added behind its back after the last chunk", [](auto& hashes, const auto& file) {
         stage(hashes, file, 0, "abc");
         appendBehind(file, "def");
       }},
      {"the file replaced by another of the same size", [](auto& hashes, const auto& file) {
         stage(hashes, file, 0, "abc");
         fs::remove(file);
         const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT, 0600);
         ASSERT_EQ(::write(fd, "xyz", 3), 3);
         ::close(fd);
       }},
      {"a failed write forgotten", [](auto& hashes, const auto& file) {
         stage(hashes, file, 0, "abc");
         hashes.beginWrite(file, 3);
         hashes.wrote(file, bytesOf("never written"));
         hashes.forget(file);
       }},
      {"a write that never ended", [](auto& hashes, const auto& file) {
         stage(hashes, file, 0, "abc");
         hashes.beginWrite(file, 3);
         hashes.wrote(file, bytesOf("not on disk"));
       }},
      {"large chunks, each a few milliseconds of hashing", [](auto& hashes, const auto& file) {
         const std::string large(3 << 20, 'l');
         stage(hashes, file, 0, large);
         stage(hashes, file, 3 << 20, large);
         stage(hashes, file, 6 << 20, "end");
       }},
      {"a large chunk then a restart from offset 0", [](auto& hashes, const auto& file) {
         stage(hashes, file, 0, std::string(3 << 20, 'l'));
         stage(hashes, file, 0, "again");
       }},
      {"a large chunk forgotten as its hash runs", [](auto& hashes, const auto& file) {
         stage(hashes, file, 0, std::string(3 << 20, 'l'));
         hashes.forget(file);
         stage(hashes, file, 3 << 20, "after");
       }},
      {"nothing known of the file", [](auto&, const auto& file) {
         const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT, 0600);
         ASSERT_EQ(::write(fd, "plain", 5), 5);
         ::close(fd);
       }},
  };
  for (const bool later : {false, true}) {
    hashedLater = later;
    for (const auto& c : cases) {
      testing::TemporaryFolder folder;
      const fs::path file = folder / "u.part";
      StagedUploadHashes hashes;
      c.steps(hashes, file);
      EXPECT_EQ(hashes.sha256Hex(file), DirectLanContentHash::sha256Hex(file)) << c.name << (later ? ", later" : "");
    }
  }
  hashedLater = false;
}

// Changes the staged bytes in place, keeping the size and the modification time (which a reader of
// the file would notice and the running hash cannot), and expects the hash of the bytes as written.
void expectTheCommitHashComesFromTheWrites(StagedUploadHashes& hashes, const fs::path& file) {
  const std::string expected = DirectLanContentHash::sha256Hex(file);
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  const int fd = ::open(file.c_str(), O_WRONLY);
  ASSERT_EQ(::pwrite(fd, "F", 1, 0), 1);
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::futimens(fd, times), 0);
  ::close(fd);
  EXPECT_EQ(hashes.sha256Hex(file), expected);
  // Used up: the next answer reads the file.
  EXPECT_EQ(hashes.sha256Hex(file), DirectLanContentHash::sha256Hex(file));
}

// The point of the table: the commit's hash comes from the writes, not from reading the file again,
// also when the last chunk's hash was still running as the commit came.
TEST(StagedUploadHashes, ACommitAfterOrderlyChunksDoesNotReadTheFile) {
  for (const bool later : {false, true}) {
    hashedLater = later;
    testing::TemporaryFolder folder;
    const fs::path file = folder / "u.part";
    StagedUploadHashes hashes;
    stage(hashes, file, 0, "first ");
    stage(hashes, file, 6, std::string(3 << 20, 's'));
    expectTheCommitHashComesFromTheWrites(hashes, file);
  }
  hashedLater = false;
}

// A child forked while the parent's parked thread still hashes a chunk (a crash test's child) has
// no such thread: it must read the file instead of waiting for a hash that never ends there.
TEST(StagedUploadHashes, AForkedChildDoesNotWaitForItsParentsHash) {
  testing::TemporaryFolder folder;
  const fs::path file = folder / "u.part";
  StagedUploadHashes hashes;
  hashedLater = true;
  stage(hashes, file, 0, "first ");
  // Long enough to be hashed still when the child starts.
  stage(hashes, file, 6, std::string(64 << 20, 'p'));
  hashedLater = false;
  const pid_t child = ::fork();
  if (child == 0) {
    ::alarm(20);  // a hang ends the child rather than the test run
    const bool right = hashes.sha256Hex(file) == DirectLanContentHash::sha256Hex(file);
    hashes.beginWrite(file, 0);
    ::_exit(right ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "child status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(hashes.sha256Hex(file), DirectLanContentHash::sha256Hex(file));
}

}  // namespace staged_upload_hashes_test
}  // namespace kestrova
