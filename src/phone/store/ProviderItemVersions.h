#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/records/Identifier.h"
#include "core/records/ItemKind.h"
#include "core/v3/V3ItemKind.h"
#include "core/v3/V3ItemRecord.h"
#include "platform/encoding/Bytes.h"
#include "platform/time/Date.h"

namespace kestrova {

// The two opaque versions the file-provider side compares per item: the content version changes
// with the content (the hash, or for a file without one its size and whole-second modification
// time), the metadata version with the generation, the parent or the name. Both are the UTF-8
// bytes of a text, compared for equality only and never parsed back. Pure functions.
struct ProviderItemVersions {
  // The kinds of the snapshot records and of V3 map by name; the two functions are inverses.
  static V3ItemKind v3Kind(ItemKind kind);
  static ItemKind legacyKind(V3ItemKind kind);

  // A non-empty hash, whatever the kind; else "container" for a folder or package; else the weak
  // content tag of the size and the modification second (rounded toward the past).
  static Bytes contentVersion(const std::optional<std::string>& contentHash, ItemKind kind, std::int64_t size,
                              Date modifiedAt);
  static Bytes contentVersion(const V3ItemRecord& record);

  // "<generation>|<parent identifier, empty for none>|<name>", nothing escaped.
  static Bytes metadataVersion(std::int64_t generation, const std::optional<ItemID>& parentID, const std::string& name);
  static Bytes metadataVersion(const V3ItemRecord& record);
};

}  // namespace kestrova
