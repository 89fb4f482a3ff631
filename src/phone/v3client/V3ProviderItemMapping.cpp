/*
 * Derives the host's identifiers, version bytes and names from V3 records, without any state of
 * its own. Both identifier functions treat the flattened root the same way, so an item and its
 * children agree on the top container. The version functions build bytes that differ when the
 * fields they are made from differ, which is how a change shows.
 */
#include "phone/v3client/V3ProviderItemMapping.h"

#include <algorithm>

#include "core/records/ProviderContentVersionTag.h"

namespace kestrova::V3ProviderItemMapping {
namespace {

Bytes utf8(const std::string& text) { return Bytes(text.begin(), text.end()); }

Date secondsSince1970(std::int64_t seconds) { return Date(std::chrono::seconds(seconds)); }

ItemKind itemKindOf(V3ItemKind kind) {
  switch (kind) {
    case V3ItemKind::folder: return ItemKind::folder;
    case V3ItemKind::package: return ItemKind::package;
    case V3ItemKind::file: return ItemKind::file;
  }
  // Reached only by a value outside the three named kinds.
  return ItemKind::file;
}

}  // namespace

std::optional<std::string> identifier(const ItemID& itemID, const std::optional<ItemID>& flattenedRoot) {
  // Without a flattened root the optional is empty and equals no item ID, so each item keeps its
  // identifier.
  if (itemID == flattenedRoot) return std::nullopt;
  return itemID.rawValue();
}

std::optional<std::string> parentIdentifier(const V3ItemRecord& record, const std::optional<ItemID>& flattenedRoot) {
  if (!record.parentID || record.parentID == flattenedRoot) return std::nullopt;
  return record.parentID->rawValue();
}

Bytes contentVersion(const V3ItemRecord& record) {
  // An empty hash counts as none; otherwise all such files would share one empty version.
  if (record.contentHash && !record.contentHash->empty()) return utf8(*record.contentHash);
  if (record.kind != V3ItemKind::file) return utf8("container");
  return utf8(ProviderContentVersionTag::weak(record.size, secondsSince1970(record.modifiedAt)));
}

// A rename or a move changes these bytes even at the same generation: generation 7, parent p1 and
// name Notes give "7|p1|Notes", and without a parent "7||Notes".
Bytes metadataVersion(const V3ItemRecord& record) {
  return utf8(std::to_string(record.generation) + "|" + (record.parentID ? record.parentID->rawValue() : "") + "|" +
              record.name);
}

std::string displayName(const V3ItemRecord& record, const std::vector<V3Root>& roots) {
  // Only an item without a parent can take a root's name; if no root matches, its own name is
  // used.
  if (!record.parentID) {
    const auto root = std::find_if(roots.begin(), roots.end(),
                                   [&](const V3Root& candidate) { return candidate.rootItemID == record.itemID; });
    if (root != roots.end()) return root->displayName;
  }
  return record.name;
}

ProviderItemSnapshot legacySnapshot(const ProviderLocalItem& item) {
  const V3ItemRecord& record = item.record;
  return ProviderItemSnapshot{.itemID = record.itemID,
                              .parentID = record.parentID,
                              .rootID = record.rootID,
                              .name = record.name.empty() ? record.itemID.rawValue() : record.name,
                              .kind = itemKindOf(record.kind),
                              .size = std::max<std::int64_t>(record.size, 0),
                              .modifiedAt = secondsSince1970(record.modifiedAt),
                              .contentHash = record.contentHash,
                              .cachedContentPath = item.cachedContentPath,
                              .generation = SyncGeneration(std::max<std::int64_t>(record.generation, 0)),
                              .deletedAt = std::nullopt,
                              .syncState = item.syncState};
}

}  // namespace kestrova::V3ProviderItemMapping
