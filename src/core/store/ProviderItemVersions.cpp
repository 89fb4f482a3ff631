/*
 * Maps item kinds between the two record models and derives the version bytes of an item. The
 * record overloads unpack a V3ItemRecord and call the field overloads, so both give equal bytes
 * for equal values.
 */
#include "core/store/ProviderItemVersions.h"

#include "core/records/ProviderContentVersionTag.h"

namespace kestrova {

// No default label, so a compiler can warn when a kind is added.
V3ItemKind ProviderItemVersions::v3Kind(ItemKind kind) {
  switch (kind) {
    case ItemKind::folder:
      return V3ItemKind::folder;
    case ItemKind::package:
      return V3ItemKind::package;
    case ItemKind::file:
      break;
  }
  return V3ItemKind::file;
}

ItemKind ProviderItemVersions::legacyKind(V3ItemKind kind) {
  switch (kind) {
    case V3ItemKind::folder:
      return ItemKind::folder;
    case V3ItemKind::package:
      return ItemKind::package;
    case V3ItemKind::file:
      break;
  }
  return ItemKind::file;
}

// A non-empty hash wins. Without one, folders and packages share a constant, so their size and
// date do not count, and a file gets a weak tag from both.
Bytes ProviderItemVersions::contentVersion(const std::optional<std::string>& contentHash, ItemKind kind,
                                           std::int64_t size, Date modifiedAt) {
  if (contentHash && !contentHash->empty()) return bytesOf(*contentHash);
  if (kind != ItemKind::file) return bytesOf("container");
  return bytesOf(ProviderContentVersionTag::weak(size, modifiedAt));
}

Bytes ProviderItemVersions::contentVersion(const V3ItemRecord& record) {
  return contentVersion(record.contentHash, legacyKind(record.kind), record.size,
                        dates::fromWholeSeconds(record.modifiedAt));
}

// Generation 7, parent "a" and name "b" give "7|a|b"; without a parent it is "7||b".
Bytes ProviderItemVersions::metadataVersion(std::int64_t generation, const std::optional<ItemID>& parentID,
                                            const std::string& name) {
  return bytesOf(std::to_string(generation) + "|" + (parentID ? parentID->rawValue() : std::string()) + "|" + name);
}

Bytes ProviderItemVersions::metadataVersion(const V3ItemRecord& record) {
  return metadataVersion(record.generation, record.parentID, record.name);
}

}  // namespace kestrova
