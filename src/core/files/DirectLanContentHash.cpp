/*
 * Hashes and measures files, and derives a repeatable identifier for a resumable upload from its
 * target, total size and content hash.
 */
#include "core/files/DirectLanContentHash.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "platform/crypto/Sha256.h"
#include "platform/encoding/Hex.h"
#include "platform/files/FileContentHash.h"

namespace kestrova {

std::string DirectLanContentHash::sha256Hex(const std::filesystem::path& file) {
  // Stops the build if the shared hasher's piece size moves away from 1 MiB.
  static_assert(FileContentHash::pieceBytes == 1 << 20);
  return FileContentHash::sha256Hex(file);
}

std::int64_t DirectLanContentHash::fileSize(const std::filesystem::path& file) {
  struct stat status {};
  // stat follows symbolic links, so a link yields the size of the file it points to.
  if (::stat(file.c_str(), &status) != 0) {
    throw std::system_error(errno, std::generic_category(), "stat " + file.string());
  }
  return static_cast<std::int64_t>(status.st_size);
}

std::string DirectLanContentHash::resumableUploadID(std::string_view target, std::int64_t totalBytes,
                                                    std::string_view contentHash) {
  // The separators keep the field boundaries: without them target "a1" with size 2 and target "a"
  // with size 12 would both start "a12".
  std::string joined(uploadIdentifierLabel);
  joined += '\x1f';
  joined += target;
  joined += '\x1f';
  joined += std::to_string(totalBytes);
  joined += '\x1f';
  joined += contentHash;
  const auto digest = Sha256::hash(joined);
  // 40 hex digits are the first 20 of the digest's 32 bytes; with the prefix the identifier has 42
  // characters.
  return "u-" + Hex::encode(ByteView(digest.data(), digest.size())).substr(0, 40);
}

}  // namespace kestrova
