#pragma once

#include <filesystem>

#include "platform/encoding/Bytes.h"

namespace kestrova {

// A file made from nothing at a path where nothing may be yet: created exclusively (an existing
// entry, a symbolic link included, is never opened or replaced), mode 0666 narrowed by the umask,
// filled and flushed to disk before it is closed, so that a rename that follows publishes complete
// bytes even across a crash. Throws std::system_error naming the step; a file it created is
// removed again on failure.
class NewFile {
 public:
  static void write(const std::filesystem::path& path, ByteView contents);
  // Copies the bytes of the regular file `source` (opened without following a link).
  static void copy(const std::filesystem::path& source, const std::filesystem::path& path);
};

}  // namespace kestrova
