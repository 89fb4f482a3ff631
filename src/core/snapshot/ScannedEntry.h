#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/records/ItemKind.h"
#include "core/snapshot/FileSystemIdentity.h"
#include "platform/time/Date.h"

namespace kestrova {

// One object a scan found on disk and kept.
struct ScannedEntry {
  std::filesystem::path url;       // the entry's path, "." and ".." resolved, links not resolved
  std::string relativePath;        // below the root, components joined by "/"
  std::string parentRelativePath;  // relativePath without its last component; "" directly in the root
  std::string name;                // the last component
  ItemKind kind;
  std::int64_t size = 0;           // 0 for folders and packages
  std::optional<Date> modifiedAt;  // floored to a whole second
  std::optional<FileSystemIdentity> identity;
  int depth = 0;  // number of components of relativePath
};

}  // namespace kestrova
