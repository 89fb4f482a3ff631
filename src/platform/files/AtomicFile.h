#pragma once

#include <filesystem>
#include <sys/types.h>

#include "platform/encoding/Bytes.h"

namespace kestrova {

// Replaces a file's contents all at once: the bytes go to a temporary file in the same folder, are
// flushed to disk, given `mode`, and renamed over the destination; the folder is then synced so the
// rename survives a crash. A reader sees the old or the new contents, never a mix. On failure the
// destination is untouched, the temporary file is removed and std::system_error is thrown.
class AtomicFile {
 public:
  static void write(const std::filesystem::path& destination, ByteView contents, mode_t mode = 0644);
  static void write(const std::filesystem::path& destination, std::string_view contents, mode_t mode = 0644) {
    write(destination, ByteView(reinterpret_cast<const std::uint8_t*>(contents.data()), contents.size()), mode);
  }
};

}  // namespace kestrova
