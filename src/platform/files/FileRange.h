#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "platform/encoding/Bytes.h"

namespace kestrova {

// Reads a byte range of an open file with pread(2): the descriptor's file position is neither used
// nor moved, so several readers may share one descriptor.
class FileRange {
 public:
  // pread(2), or a stand-in with its contract for tests that need interrupted or short reads.
  using PositionalRead = ssize_t (*)(int fd, void* buffer, std::size_t count, off_t offset);

  // The bytes from `offset` on, until `length` of them are read or the file ends: fewer than
  // `length` only when the file ends first, none when `offset` is at or past its end. A read
  // interrupted by a signal is retried, and a short read is continued where it stopped. Throws
  // std::system_error with pread's errno and "cannot read <path>" (a bad descriptor, a negative
  // offset, a folder); `path` only names the file. An empty range reads nothing and never fails.
  static std::string read(int fd, std::int64_t offset, std::size_t length, const std::filesystem::path& path,
                          PositionalRead positionalRead = ::pread);
  // The same range as bytes.
  static Bytes readBytes(int fd, std::int64_t offset, std::size_t length, const std::filesystem::path& path,
                         PositionalRead positionalRead = ::pread);
  // The same range into `out`, replacing its contents; its capacity is kept, so a buffer reused for
  // the pieces of one file is allocated once. On failure `out` holds nothing of use.
  static void readInto(int fd, std::int64_t offset, std::size_t length, Bytes& out, const std::filesystem::path& path,
                       PositionalRead positionalRead = ::pread);
  // The same range into a place of the caller's (`out.size()` bytes from `offset`): returns the
  // count read, below `out.size()` only when the file ends first. Lets a reader put the bytes where
  // they are to be worked on, inside a larger buffer.
  static std::size_t readInto(int fd, std::int64_t offset, std::span<std::uint8_t> out,
                              const std::filesystem::path& path, PositionalRead positionalRead = ::pread);
};

}  // namespace kestrova
