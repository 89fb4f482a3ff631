#pragma once

#include <filesystem>
#include <string>

namespace kestrova {

// The SHA-256 of a file's bytes, read in pieces of `pieceBytes` so that a file of any size costs at
// most two buffers of memory: once the file fills one piece, the next is read on a parked thread
// while the last is hashed. Each piece read renews the innermost served-disk mark of the calling
// thread (ServedDiskCalls::progressed), so a hash made under a mark is judged by its progress.
class FileContentHash {
 public:
  static constexpr std::size_t pieceBytes = 1 << 20;

  // 64 lower-case hexadecimal digits. Reads until a read returns nothing, so a file that grows
  // while it is read is hashed to wherever it ended. Throws std::system_error when the file cannot
  // be opened or read.
  static std::string sha256Hex(const std::filesystem::path& path);
  // The same for an open descriptor, read from its current position to the end: the caller hashes
  // exactly the file it opened and checked, whatever happens to its path meanwhile. The descriptor
  // stays open. Throws std::system_error when a read fails.
  static std::string sha256Hex(int fd);
};

}  // namespace kestrova
