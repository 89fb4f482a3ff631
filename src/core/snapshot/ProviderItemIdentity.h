#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/records/Identifier.h"

namespace kestrova {

// The makers of root and item IDs. Every ID is a prefix, "-" and the 64 lower-case hex digits of
// the SHA-256 of some values joined by U+001F. A root ID depends only on the root folder's path and
// a root item's ID only on the root ID, so every component that names a root agrees without asking.
// An item ID minted for a file with a disk identity mixes in a random UUID: it is made once, when
// the file is first seen, and carried on by the identity file and the previous snapshot.
class ProviderItemIdentity {
 public:
  // prefix + "-" + hex SHA-256 of the UTF-8 of the values joined by U+001F (no escaping, so a
  // value holding U+001F hashes like its two halves; the makers never pass such values).
  static std::string stableID(std::string_view prefix, const std::vector<std::string>& values);

  // `rootPath`: the root folder's absolute path, standardised (no "." or "..", no trailing "/").
  static RootID rootID(const std::string& rootPath);
  // The ID of the item that stands for the root folder: the path ID of the pseudo path "/", which
  // no real relative path can equal.
  static ItemID rootItemID(const RootID& rootID);
  // Deterministic: the same root and relative path always give the same ID.
  static ItemID legacyPathItemID(const RootID& rootID, const std::string& relativePath);
  // Fresh on every call; no birth and an empty birth hash alike.
  static ItemID newFileSystemItemID(const RootID& rootID, const std::string& fileKey,
                                    const std::optional<std::string>& birth);
  // For an item a phone creates: the path ID when it is free, else a random candidate not in
  // `existingIDs`.
  static ItemID createdItemID(const RootID& rootID, const std::string& relativePath,
                              const std::unordered_set<ItemID>& existingIDs);
  // The candidate tried after `candidate` collided for the n-th time while IDs were resolved.
  static ItemID collisionItemID(const ItemID& candidate, int attempt);
};

}  // namespace kestrova
