#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "platform/files/FileDescriptor.h"
#include "platform/files/FileRange.h"
#include "support/TemporaryFolder.h"

namespace kestrova {
namespace file_range_test {

constexpr std::string_view kContents = "0123456789";

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

TEST(FileRange, ReadsUntilTheRangeIsFullOrTheFileEnds) {
  const testing::TemporaryFolder folder;
  const auto path = folder.write("ten", kContents);
  const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  struct Case { std::int64_t offset; std::size_t length; std::string_view expected; };
  const Case cases[] = {
      {0, 10, "0123456789"},
      {2, 3, "234"},
      {7, 3, "789"},   // ends with the file
      {7, 10, "789"},  // runs past the end: short
      {10, 4, ""},     // starts at the end
      {25, 4, ""},     // starts past the end
      {3, 0, ""},
  };
  // One reused buffer across the cases, as a transfer's chunks use it: each read replaces what the
  // last one left, whether longer or shorter.
  Bytes reused = bytesOf("left over from before");
  for (const auto& c : cases) {
    EXPECT_EQ(FileRange::read(fd.get(), c.offset, c.length, path), c.expected) << c.offset << "+" << c.length;
    EXPECT_EQ(FileRange::readBytes(fd.get(), c.offset, c.length, path), bytesOf(c.expected)) << c.offset;
    FileRange::readInto(fd.get(), c.offset, c.length, reused, path);
    EXPECT_EQ(reused, bytesOf(c.expected)) << c.offset;
    // Into the middle of a larger buffer: the bytes around the place stay as they were.
    Bytes around(c.length + 4, 0xEE);
    const std::size_t got = FileRange::readInto(fd.get(), c.offset, std::span(around).subspan(2, c.length), path);
    EXPECT_EQ(Bytes(around.begin() + 2, around.begin() + 2 + static_cast<std::ptrdiff_t>(got)), bytesOf(c.expected))
        << c.offset;
    EXPECT_TRUE(around[0] == 0xEE && around[1] == 0xEE && around[c.length + 2] == 0xEE && around[c.length + 3] == 0xEE)
        << c.offset;
  }
  // The descriptor's own position is left alone.
  EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 0);
}

// A stand-in for pread over kContents that answers each call by the next step of a script: an
// errno to fail with, or the most bytes to give. Past the script every call reads in full.
struct ReadStep {
  int error = 0;
  std::size_t most = 0;
};
std::vector<ReadStep> script;
std::size_t nextStep = 0;

ssize_t scriptedPread(int, void* buffer, std::size_t count, off_t offset) {
  std::size_t most = count;
  if (nextStep < script.size()) {
    const ReadStep step = script[nextStep++];
    if (step.error != 0) {
      errno = step.error;
      return -1;
    }
    most = step.most;
  }
  if (offset >= static_cast<off_t>(kContents.size())) return 0;
  const std::size_t given = std::min({count, most, kContents.size() - static_cast<std::size_t>(offset)});
  std::memcpy(buffer, kContents.data() + offset, given);
  return static_cast<ssize_t>(given);
}

TEST(FileRange, ContinuesAfterInterruptedAndShortReads) {
  struct Case { const char* name; std::vector<ReadStep> steps; std::int64_t offset; std::size_t length; std::string_view expected; };
  const Case cases[] = {
      {"interrupted first", {{EINTR, 0}}, 0, 10, "0123456789"},
      {"three bytes a call", {{0, 3}, {0, 3}, {0, 3}, {0, 3}}, 1, 9, "123456789"},
      {"interrupted between short reads", {{0, 4}, {EINTR, 0}, {EINTR, 0}, {0, 2}}, 2, 6, "234567"},
      {"short reads into the end", {{0, 2}, {0, 1}}, 6, 10, "6789"},
  };
  for (const auto& c : cases) {
    script = c.steps;
    nextStep = 0;
    EXPECT_EQ(FileRange::read(-1, c.offset, c.length, "scripted", scriptedPread), c.expected) << c.name;
  }
  script.clear();
}

TEST(FileRange, AFailedReadThrowsItsErrnoNamingTheFile) {
  const testing::TemporaryFolder folder;
  const auto path = folder.write("file", kContents);
  const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  const FileDescriptor directory(::open(folder.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(file.valid() && directory.valid());
  struct Case { const char* name; int fd; std::int64_t offset; std::vector<ReadStep> steps; int expected; };
  const Case cases[] = {
      {"bad descriptor", -1, 0, {}, EBADF},
      {"negative offset", file.get(), -1, {}, EINVAL},
      {"a folder", directory.get(), 0, {}, EISDIR},
      {"failure after a short read", -1, 0, {{0, 4}, {EIO, 0}}, EIO},
  };
  for (const auto& c : cases) {
    script = c.steps;
    nextStep = 0;
    try {
      if (c.steps.empty()) {
        FileRange::read(c.fd, c.offset, 8, path);
      } else {
        FileRange::read(c.fd, c.offset, 8, path, scriptedPread);
      }
      ADD_FAILURE() << c.name << " did not throw";
    } catch (const std::system_error& error) {
      EXPECT_EQ(error.code().value(), c.expected) << c.name;
      EXPECT_NE(std::string(error.what()).find("cannot read " + path.string()), std::string::npos) << c.name;
    }
  }
  script.clear();
  // Nothing to read: not even a bad descriptor is noticed.
  EXPECT_EQ(FileRange::read(-1, 0, 0, path), "");
}

}  // namespace file_range_test
}  // namespace kestrova
