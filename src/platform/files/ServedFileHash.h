#pragma once

#include <filesystem>
#include <string>

namespace kestrova {

// The SHA-256 of a file in a served folder, as the replace routes compare it with a phone's base
// version or with the bytes they are about to write.
class ServedFileHash {
 public:
  // 64 lower-case hexadecimal digits of the regular file at `path`, opened beneath its held root
  // (RootDirectories::openRegularFile, never through a link at it or on its path). The hash counts
  // as a call on that root's disk (ServedDiskCalls) for as long as it reads, its mark renewed at
  // each piece read: a big file on a disk that answers takes as long as its bytes take, and only a
  // read that stands still for the patience shows the root as not answering. A path below no held
  // root is read plainly and counted nowhere. Throws std::system_error: EINVAL when no regular
  // file is there, ELOOP or ENOTDIR for a link or a file on the way, ESTALE for a swapped root,
  // else the failing call's errno.
  static std::string sha256Hex(const std::filesystem::path& path);
};

}  // namespace kestrova
