#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "agent/index/IndexFolderPath.h"
#include "core/v3/V3ItemKind.h"

namespace kestrova {

// One directory entry as the index sees it. `fileKey` and `birth` are opaque identity tokens that
// are only stored and compared for equality: the file key is "<volume part>:<inode>" (see
// IndexRootContext::fileKey) and the birth is "<seconds>.<nanoseconds>" of the creation time, absent
// when the file system records none.
struct IndexDiskEntry {
  std::string name;  // as the directory returned it, never normalised
  V3ItemKind kind = V3ItemKind::file;
  std::int64_t size = 0;   // bytes for a file; 0 for a folder or package
  std::int64_t mtime = 0;  // whole seconds since 1970
  std::optional<std::string> fileKey;
  std::optional<std::string> birth;

  friend bool operator==(const IndexDiskEntry&, const IndexDiskEntry&) = default;
};

// The disk listings of one reconcile batch: each listed folder with its entries in listing order.
using IndexFolderListings = std::unordered_map<IndexFolderPath, std::vector<IndexDiskEntry>, IndexFolderPathHash>;

}  // namespace kestrova
