#pragma once

#include <filesystem>

#include "platform/encoding/Bytes.h"

namespace kestrova {

// Writing the transport's private files (the device registry, the nonce log, counters): owner-only
// modes, never through a symbolic link at the last component, whole-file replacement by rename.
struct PrivateFileWriter {
  // Writes every byte to `fd`, retrying after EINTR. False when a call fails or writes nothing.
  // Empty input succeeds at once.
  static bool writeAll(int fd, ByteView bytes);

  // Creates the folder that holds `file` and its missing ancestors, mode 0700. Throws
  // std::system_error.
  static void createFolder(const std::filesystem::path& file);
  // The same, ignoring failure (a later open reports it).
  static void createFolderQuietly(const std::filesystem::path& file);

  // Replaces `destination` with `bytes` through AtomicFile: mode 0600, the temporary file named
  // "." + the file name + "." + a new UUID + ".tmp". Throws std::system_error naming the step; the
  // destination is then untouched.
  static void replace(const std::filesystem::path& destination, ByteView bytes);
};

}  // namespace kestrova
