#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/records/Identifier.h"
#include "core/records/ItemKind.h"
#include "core/records/SyncGeneration.h"
#include "core/records/SyncState.h"
#include "platform/time/Date.h"

namespace kestrova {

// One file, folder or package of a snapshot, or a tombstone (an item carrying deletedAt). The
// builders of this system keep name non-empty and size at 0 or more (0 for folders and packages);
// decoding a document does not check either.
struct ProviderItemSnapshot {
  ItemID itemID;                   // unique within a document
  std::optional<ItemID> parentID;  // absent for the item that stands for a root folder
  RootID rootID;
  std::string name;  // last path component; the display name for a root's own item
  ItemKind kind;
  std::int64_t size = 0;
  Date modifiedAt;
  std::optional<std::string> contentHash;        // lower-case hex SHA-256 of a file, when computed
  std::optional<std::string> cachedContentPath;  // "contents/<itemID>.bin" on files; the copy may not exist
  SyncGeneration generation;
  std::optional<Date> deletedAt;  // only on tombstones
  SyncState syncState;

  // What a change of the item's generation is judged by: parent ID text (empty when none), name,
  // kind, size, content hash (empty when none) and, for a file only, the whole seconds of
  // modifiedAt, joined by U+001F. A folder's modification time is deliberately left out.
  std::string generationSignature() const;

  // The version tag of the content: the hash when present and not empty, else for a file the weak
  // tag of size and modification second, else (folders and packages) nothing.
  std::optional<std::string> baseContentVersionTag() const;

  friend bool operator==(const ProviderItemSnapshot&, const ProviderItemSnapshot&) = default;
};

// JSON: keys are the field names; "parentID", "contentHash", "cachedContentPath" and "deletedAt"
// are left out when absent (so a plain root item has exactly eight keys); every other key is
// required. Extra keys are ignored.
JsonValue encodeJson(const ProviderItemSnapshot& item, const JsonFormat& format);
ProviderItemSnapshot decodeJson(const JsonReader& reader, JsonTag<ProviderItemSnapshot>);

}  // namespace kestrova
