#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/records/Identifier.h"

namespace kestrova {

// Where the phone keeps an item's downloaded content inside its snapshot folder. The place is
// always "contents/<item ID>.bin" for an ID that may stand as a file name; a path that a Mac's
// answer carries is never followed, so no answer can make the phone write, replace or delete
// another file of the folder (provider-snapshot.json, the anchor) or anything outside it.
class DirectLanCachedContentPath {
 public:
  // "contents/<id>.bin", or nothing when the ID may not be a file name.
  static std::optional<std::string> forItem(const ItemID& itemID);

  // Whether `path` is exactly forItem(itemID).
  static bool isCanonical(const std::string& path, const ItemID& itemID);

  // The file `path` names in `folder`. Throws ProviderSnapshotExportError::invalidCachedContentPath
  // with the path unless it is the item's canonical path, and std::system_error (ELOOP) when the
  // folder's "contents" is a symbolic link rather than a folder of its own.
  static std::filesystem::path resolve(const std::string& path, const ItemID& itemID, const std::filesystem::path& folder);
};

}  // namespace kestrova
