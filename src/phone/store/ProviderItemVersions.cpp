/*
 * Derives the content and metadata versions of an item as byte strings, with the record overloads
 * unpacking their fields into the general ones so both give equal bytes for equal input.
 */
#include "phone/store/ProviderItemVersions.h"

#include "core/records/ProviderContentVersionTag.h"

namespace kestrova {

V3ItemKind ProviderItemVersions::v3Kind(ItemKind kind) { return v3ItemKind(kind); }

ItemKind ProviderItemVersions::legacyKind(V3ItemKind kind) { return itemKind(kind); }

Bytes ProviderItemVersions::contentVersion(const std::optional<std::string>& contentHash, ItemKind kind,
                                           std::int64_t size, Date modifiedAt) {
  // An empty hash counts as none and falls through to the next rules.
  if (contentHash && !contentHash->empty()) return bytesOf(*contentHash);
  if (kind != ItemKind::file) return bytesOf("container");
  return bytesOf(ProviderContentVersionTag::weak(size, modifiedAt));
}

Bytes ProviderItemVersions::contentVersion(const V3ItemRecord& record) {
  return contentVersion(record.contentHash, legacyKind(record.kind), record.size,
                        dates::fromWholeSeconds(record.modifiedAt));
}

Bytes ProviderItemVersions::metadataVersion(std::int64_t generation, const std::optional<ItemID>& parentID,
                                            const std::string& name) {
  // Generation 7, parent p1 and name a.txt give "7|p1|a.txt", and without a parent "7||a.txt".
  // Renaming changes the result even at the same generation.
  return bytesOf(std::to_string(generation) + "|" + (parentID ? parentID->rawValue() : std::string()) + "|" + name);
}

Bytes ProviderItemVersions::metadataVersion(const V3ItemRecord& record) {
  return metadataVersion(record.generation, record.parentID, record.name);
}

}  // namespace kestrova
