#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/records/Identifier.h"
#include "core/v3/V3FolderVersion.h"
#include "core/v3/V3ItemKind.h"

namespace kestrova {

// The one shape in which V3 describes a file, folder or package: list pages, item lookups, search
// hits, mutation effects and change-log entries all carry it. Build it with designated
// initializers in field order; the four optional fields may be left out and are then absent.
//
// Producers keep: a folder or package carries folderVersion; a file carries neither childCount nor
// folderVersion; childCount is absent until a folder's children are listed (0 means listed and
// empty, which is not the same); the item standing for a root is a folder without parentID.
struct V3ItemRecord {
  ItemID itemID;
  std::optional<ItemID> parentID;  // absent only on a root's own folder
  RootID rootID;
  std::string name;
  V3ItemKind kind = V3ItemKind::file;
  std::int64_t size = 0;        // content bytes of a file; 0 for folders and packages
  std::int64_t modifiedAt = 0;  // whole seconds since 1970-01-01T00:00:00Z
  std::optional<std::string> contentHash;
  std::int64_t generation = 0;  // 1 when first indexed, one more with each change of the item
  std::int64_t seq = 0;         // change-log sequence of the item's latest recorded change
  std::optional<std::int64_t> childCount;
  std::optional<V3FolderVersion> folderVersion;

  // Every field equal; the text fields (name, contentHash) under canonical equivalence, so a name
  // spelled precomposed and decomposed compares equal.
  friend bool operator==(const V3ItemRecord& left, const V3ItemRecord& right);
};

JsonValue encodeJson(const V3ItemRecord& record, const JsonFormat& format);
// Required: itemID, rootID, name, kind, size, modifiedAt, generation, seq. A missing or null
// optional key is absent. Fails on an empty identifier, an unknown kind text (case-sensitive) or a
// malformed folder version (V3WireFormatError).
V3ItemRecord decodeJson(const JsonReader& reader, JsonTag<V3ItemRecord>);

}  // namespace kestrova
