#pragma once

#include <optional>
#include <string>

namespace kestrova {

// Which object on disk an entry is: `key` is the volume part, ":" and the inode number in decimal
// (the volume part is the root's volume key on the root's own device, else "dev" and the device
// number); `birth` is the creation time as "<seconds>.<nanoseconds>" without padding (1714558830.7
// for 7 ns), absent where the file system keeps none. An inode number reused by a new file keeps
// the key but not the birth.
struct FileSystemIdentity {
  std::string key;
  std::optional<std::string> birth;
  friend bool operator==(const FileSystemIdentity&, const FileSystemIdentity&) = default;
};

}  // namespace kestrova
