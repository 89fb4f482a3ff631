#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/Identifier.h"

namespace kestrova {

// One served root as the index knows it: where it is, its identifiers, its volume and its row.
struct IndexRootContext {
  std::filesystem::path url;              // the root folder, standardized
  std::string path;                       // `url` as text
  std::string realPath;                   // `path` with symbolic links resolved; `path` when that fails
  int index = 0;                          // position among the registered roots
  RootID rootID;                          // "root-" + SHA-256 hex of `path`
  ItemID rootItemID;                      // "item-" + SHA-256 hex of rootID, U+001F, "/"
  std::string displayName;                // last path component; the whole path when that is empty
  std::uint64_t device = 0;               // device number of `path` (not following a link); 0 when stat fails
  std::optional<std::string> volumeUUID;  // file-system UUID of that device, when it has one
  std::string volumeKey;                  // volumeUUID, else "dev" + decimal device
  std::int64_t rowID = 0;                 // rowid of the root's own row; 0 until registered
  std::int64_t modifiedSeconds = 0;       // mtime of `path` (not following a link) when made; 0 when stat fails

  // Builds the context of the folder at `folder` (made absolute by the caller). Never fails: a
  // folder that cannot be examined gets device 0 and no UUID. Looks at the folder's disk (lstat,
  // realpath), waiting as long as it does.
  static IndexRootContext make(const std::filesystem::path& folder, int index);

  // "/a/./b//" -> "/a/b": lexical normal form without a trailing separator.
  static std::string standardizedPath(const std::filesystem::path& folder);
  // "<prefix>-" + 64 lowercase hex digits of SHA-256 over the values joined by U+001F: the
  // identifier form shared with the provider snapshot.
  static std::string stableID(std::string_view prefix, const std::vector<std::string>& values);

  // The disk identity of an object: "<volume part>:<inode>", the volume part being volumeKey when
  // the object lies on the root's device, else "dev" + its device number.
  std::string fileKey(std::uint64_t objectDevice, std::uint64_t inode) const;
  // `url` with each component appended.
  std::filesystem::path urlFor(const std::vector<std::string>& components) const;
  // The components of an absolute path below the root: empty for the root itself, nothing when the
  // path lies outside it (a sibling "/Photos2" is outside "/Photos"). Tried against `path` and
  // against `realPath`.
  std::optional<std::vector<std::string>> relativeComponents(std::string_view absolutePath) const;
};

}  // namespace kestrova
