/*
 * Derives comparison texts from an item and converts it to and from JSON. The signature and the
 * version tag are computed from the current fields at each call, with nothing cached. Encoder and
 * decoder must agree on key names and on which members are optional, since ProviderSnapshot uses
 * this pair for each element of its item list.
 */
#include "core/snapshot/ProviderItemSnapshot.h"

#include "core/records/ProviderContentVersionTag.h"

namespace kestrova {

std::string ProviderItemSnapshot::generationSignature() const {
  constexpr char separator = '\x1F';
  std::string signature = parentID ? parentID->rawValue() : std::string();
  signature += separator;
  signature += name;
  signature += separator;
  signature += rawValue(kind);
  signature += separator;
  signature += std::to_string(size);
  signature += separator;
  // An absent hash and an empty one give the same signature. The separators are written even
  // around empty fields, so a value cannot slide into its neighbour's place.
  signature += contentHash.value_or("");
  signature += separator;
  // ProviderSnapshot::normalizedForPersistence keeps only whole seconds, so a finer time here
  // could make an unchanged file differ from its stored record.
  if (kind == ItemKind::file) signature += std::to_string(dates::wholeSecondsSince1970(modifiedAt));
  return signature;
}

// Name and parent are not passed on, so a rename or move alone leaves the tag as it was.
std::optional<std::string> ProviderItemSnapshot::baseContentVersionTag() const {
  return ProviderContentVersionTag::baseTag(contentHash, kind, size, modifiedAt);
}

JsonValue encodeJson(const ProviderItemSnapshot& item, const JsonFormat& format) {
  return JsonObjectBuilder(format)
      .add("itemID", item.itemID)
      .addIfPresent("parentID", item.parentID)
      .add("rootID", item.rootID)
      .add("name", item.name)
      .add("kind", item.kind)
      .add("size", item.size)
      .add("modifiedAt", item.modifiedAt)
      .addIfPresent("contentHash", item.contentHash)
      .addIfPresent("cachedContentPath", item.cachedContentPath)
      .add("generation", item.generation)
      .addIfPresent("deletedAt", item.deletedAt)
      .add("syncState", item.syncState)
      .build();
}

ProviderItemSnapshot decodeJson(const JsonReader& reader, JsonTag<ProviderItemSnapshot>) {
  // The order of these reads decides which error a document with several faults reports: the first
  // missing or mistyped member throws.
  auto itemID = reader.decode<ItemID>("itemID");
  auto parentID = reader.decodeIfPresent<ItemID>("parentID");
  auto rootID = reader.decode<RootID>("rootID");
  auto name = reader.decode<std::string>("name");
  const auto kind = reader.decode<ItemKind>("kind");
  const auto size = reader.decode<std::int64_t>("size");
  const auto modifiedAt = reader.decode<Date>("modifiedAt");
  auto contentHash = reader.decodeIfPresent<std::string>("contentHash");
  auto cachedContentPath = reader.decodeIfPresent<std::string>("cachedContentPath");
  const auto generation = reader.decode<SyncGeneration>("generation");
  const auto deletedAt = reader.decodeIfPresent<Date>("deletedAt");
  const auto syncState = reader.decode<SyncState>("syncState");
  return ProviderItemSnapshot{
      .itemID = std::move(itemID),
      .parentID = std::move(parentID),
      .rootID = std::move(rootID),
      .name = std::move(name),
      .kind = kind,
      .size = size,
      .modifiedAt = modifiedAt,
      .contentHash = std::move(contentHash),
      .cachedContentPath = std::move(cachedContentPath),
      .generation = generation,
      .deletedAt = deletedAt,
      .syncState = syncState,
  };
}

}  // namespace kestrova
