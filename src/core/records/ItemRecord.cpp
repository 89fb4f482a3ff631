/*
 * Builds item records, writes them as JSON and reads them back. The constructor asserts two rules,
 * a name that is not empty and a size that is not negative. Decoding tests the same two rules on
 * the parsed values first, so bad input ends as a decoding error and not as a failed precondition.
 * Both conversions must use the same keys and agree on which may be absent: parentID, contentHash
 * and deletedAt.
 */
#include "core/records/ItemRecord.h"

namespace kestrova {

ItemRecord::ItemRecord(ItemID itemID_, RootID rootID_, std::optional<ItemID> parentID_, std::string name_,
                       ItemKind kind_, SyncGeneration generation_, SyncGeneration contentVersion_,
                       std::optional<std::string> contentHash_, std::int64_t size_, Date modifiedAt_,
                       std::optional<Date> deletedAt_, SyncGeneration baseVersion_, DeviceID deviceLastWriter_,
                       SyncState syncState_)
    : itemID(std::move(itemID_)),
      rootID(std::move(rootID_)),
      parentID(std::move(parentID_)),
      name(std::move(name_)),
      kind(kind_),
      generation(generation_),
      contentVersion(contentVersion_),
      contentHash(std::move(contentHash_)),
      size(size_),
      modifiedAt(modifiedAt_),
      deletedAt(deletedAt_),
      baseVersion(baseVersion_),
      deviceLastWriter(std::move(deviceLastWriter_)),
      syncState(syncState_) {
  // Tests the member, because the parameter name_ has already been moved from.
  KESTROVA_PRECONDITION(!name.empty(), "an item's name cannot be empty");
  KESTROVA_PRECONDITION(size >= 0, "an item's size cannot be negative");
}

// A key written with add is required by decodeJson, so a new field needs a line in both functions,
// with matching optionality.
JsonValue encodeJson(const ItemRecord& record, const JsonFormat& format) {
  return JsonObjectBuilder(format)
      .add("itemID", record.itemID)
      .add("rootID", record.rootID)
      .addIfPresent("parentID", record.parentID)
      .add("name", record.name)
      .add("kind", record.kind)
      .add("generation", record.generation)
      .add("contentVersion", record.contentVersion)
      .addIfPresent("contentHash", record.contentHash)
      .add("size", record.size)
      .add("modifiedAt", record.modifiedAt)
      .addIfPresent("deletedAt", record.deletedAt)
      .add("baseVersion", record.baseVersion)
      .add("deviceLastWriter", record.deviceLastWriter)
      .add("syncState", record.syncState)
      .build();
}

ItemRecord decodeJson(const JsonReader& reader, JsonTag<ItemRecord>) {
  auto itemID = reader.decode<ItemID>("itemID");
  auto rootID = reader.decode<RootID>("rootID");
  auto parentID = reader.decodeIfPresent<ItemID>("parentID");
  auto name = reader.decode<std::string>("name");
  // Must come before the constructor call, where an empty name would meet the precondition
  // instead.
  if (name.empty()) reader["name"].corrupted("name cannot be empty");
  const auto kind = reader.decode<ItemKind>("kind");
  const auto generation = reader.decode<SyncGeneration>("generation");
  const auto contentVersion = reader.decode<SyncGeneration>("contentVersion");
  auto contentHash = reader.decodeIfPresent<std::string>("contentHash");
  const auto size = reader.decode<std::int64_t>("size");
  // Zero passes, as for an empty file; -1 is reported as corrupted.
  if (size < 0) reader["size"].corrupted("size cannot be negative");
  const auto modifiedAt = reader.decode<Date>("modifiedAt");
  const auto deletedAt = reader.decodeIfPresent<Date>("deletedAt");
  const auto baseVersion = reader.decode<SyncGeneration>("baseVersion");
  auto deviceLastWriter = reader.decode<DeviceID>("deviceLastWriter");
  const auto syncState = reader.decode<SyncState>("syncState");
  // The order is the constructor's. generation, contentVersion and baseVersion share one type, so
  // swapping two of them would still compile.
  return ItemRecord(std::move(itemID), std::move(rootID), std::move(parentID), std::move(name), kind, generation,
                    contentVersion, std::move(contentHash), size, modifiedAt, deletedAt, baseVersion,
                    std::move(deviceLastWriter), syncState);
}

}  // namespace kestrova
