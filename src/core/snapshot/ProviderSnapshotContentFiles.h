#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace kestrova {

// Reading and copying the contents of served files. Both refuse anything but a regular file, and
// never follow a link in the last component, so a file swapped for a link or a pipe after it was
// listed is neither read through nor waited on.
class ProviderSnapshotContentFiles {
 public:
  // Lower-case hex SHA-256 of the whole file, read in chunks of 1 MiB. Throws std::system_error.
  static std::string hashFile(const std::filesystem::path& file);

  // Copies `from` to `to` through AtomicFile, with the hidden temporary file "." + name + "." + UUID
  // + ".scan" beside `to`, so no reader ever sees a partial copy. With
  // `hashCopy` it answers the hash of exactly the bytes written to the copy, so the copy and its
  // hash always agree even when the source changes meanwhile. The copy gets mode 0600. Throws
  // std::system_error; the temporary file is removed in every case and `to` is then untouched.
  static std::optional<std::string> copyAtomically(const std::filesystem::path& from, const std::filesystem::path& to,
                                                   bool hashCopy);
};

}  // namespace kestrova
