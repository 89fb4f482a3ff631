/*
 * Hashes one file while a mark counts the work as a call on its root's disk; a path no root serves
 * is hashed without one.
 */
#include "platform/files/ServedFileHash.h"

#include <fcntl.h>

#include <optional>

#include "platform/files/FileContentHash.h"
#include "platform/files/FileDescriptor.h"
#include "platform/files/RootDirectories.h"
#include "platform/files/ServedDiskCalls.h"

namespace kestrova {

std::string ServedFileHash::sha256Hex(const std::filesystem::path& path) {
  const RootDirectories& roots = RootDirectories::shared();
  // Declared before the descriptor, so the mark covers the opening and ends last.
  std::optional<ServedDiskCalls::Mark> mark;
  if (const auto located = roots.locate(path)) mark.emplace(ServedDiskCalls::shared(), located->root->path().string());
  const FileDescriptor file = roots.openRegularFile(path, O_NOFOLLOW);
  // FileContentHash renews the mark at each piece it reads.
  return FileContentHash::sha256Hex(file.get());
}

}  // namespace kestrova
